#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tarnlink {
namespace {

TEST(Text, EqualIgnoringCase) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"C:\\Users\\ANN\\Tarnlink.EXE", "c:\\users\\ann\\tarnlink.exe", true},
      {"\xc3\x89L\xc3\x88VE", "\xc3\xa9l\xc3\xa8ve", true},          // ÉLÈVE / élève
      {"\xc5\xbdofie", "\xc5\xbe" "ofie", true},                      // Žofie / žofie
      {"\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd", "\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd", true},  // Иван / иван
      {"\xc3\x97", "\xc3\xb7", false},                                // × and ÷ are not a pair
      {"Tarnlink.exe", "Tarnlink.exe.old", false},
      {"", "", true},
      {"a", "", false},
      {"\xc3", "\xe3", false},                                       // broken bytes are not letters
      {"\xc3", "\xc3\xa3", false},                                   // nor the letters of their value
      // A lead byte before a byte that does not continue it is broken too: "\xc3" "A" is not
      // "\xc3\xa1" (a), and it folds as the broken byte and an "a".
      {"\xc3" "A", "\xc3\xa1", false},
      {"\xc3" "A", "\xc3" "a", true},
      {"\xed\xa0\x80", "\xed\xa0\x80", true},                        // an encoded surrogate: three broken bytes
      {"\xc0\xc1", "\xe0\xe1", false},                                // overlong leads fold to nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.same) << c.a << " / " << c.b;
    // The folded text is a key that finds the same pairs.
    EXPECT_EQ(foldCase(c.a) == foldCase(c.b), c.same) << c.a << " / " << c.b;
  }
}

TEST(Text, Trim) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  C:\\Tarnlink \t\r\n", "C:\\Tarnlink"},
      {"\v\fa b\f", "a b"},  // inner spaces stay
      {" \t\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, AsciiLower) {
  EXPECT_EQ(asciiLower("Software\\Tarnlink \xc3\x89"), "software\\tarnlink \xc3\x89");  // É stays
}

}  // namespace
}  // namespace tarnlink
