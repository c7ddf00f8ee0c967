#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf16.hpp"

namespace tarnlink {
namespace {

// Each reader of UTF-8 uses decodeUTF8: toUTF16 replaces a broken sequence's whole span with one
// U+FFFD, the UTF-16LE bytes of the command lines and registry (utf16leBytes) replace each byte,
// outsideText escapes each byte, and equalFold compares each byte as a broken byte.
TEST(Utf8, DecodesOneCharacter) {
  struct Case {
    const char* name;
    std::string in;
    char32_t cp;
    size_t len;
    bool valid;
  } cases[] = {
      {"ASCII", "Az", U'A', 1, true},
      {"zero", std::string(1, '\0'), 0, 1, true},
      {"two bytes", "\xc3\xa9", U'\u00e9', 2, true},
      {"three bytes", "\xe2\x82\xac", U'\u20ac', 3, true},
      {"four bytes", "\xf0\x9f\x98\x80", U'\U0001F600', 4, true},
      {"last code point", "\xf4\x8f\xbf\xbf", U'\U0010FFFF', 4, true},
      {"last of the first plane", "\xef\xbf\xbf", U'\uFFFF', 3, true},
      {"only the first character", "\xc3\xa9\xc3\xa9", U'\u00e9', 2, true},
      {"continuation byte", "\x80", 0, 1, false},
      {"byte that never occurs", "\xff", 0, 1, false},
      {"overlong two-byte lead", "\xc0\xaf", 0, 1, false},
      {"lead above 0xF4", "\xf5\x80\x80\x80", 0, 1, false},  // once read as U+5000 by the command lines
      {"lead then ASCII", "\xc3" "A", 0, 1, false},         // once read as U+00C1 by the letter folding
      {"cut at the end", "\xe2\x82", 0, 2, false},
      {"cut by ASCII", "\xf0\x9f\x98" "A", 0, 3, false},
      {"encoded surrogate", "\xed\xa0\x80", 0, 3, false},
      {"overlong three bytes", "\xe0\x80\xaf", 0, 3, false},
      {"overlong four bytes", "\xf0\x82\x82\xac", 0, 4, false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 4, false},
  };
  for (const auto& c : cases) {
    const Utf8Char got = decodeUTF8(c.in, 0);
    EXPECT_EQ(got.valid, c.valid) << c.name;
    EXPECT_EQ(got.len, c.len) << c.name;
    EXPECT_EQ(static_cast<uint32_t>(got.cp), static_cast<uint32_t>(c.cp)) << c.name;
  }
  // Read from the middle of a text.
  const Utf8Char mid = decodeUTF8("a\xe2\x82\xac", 1);
  EXPECT_TRUE(mid.valid);
  EXPECT_EQ(mid.len, 3u);
}

TEST(Utf8, EncodesAtEachLengthBoundaryAndReadsBack) {
  struct Case {
    char32_t cp;
    std::string bytes;
  } cases[] = {
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    appendUTF8(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes) << uint32_t(c.cp);
    const Utf8Char back = decodeUTF8(out, 1);
    EXPECT_TRUE(back.valid) << uint32_t(c.cp);
    EXPECT_EQ(back.len, c.bytes.size()) << uint32_t(c.cp);
    EXPECT_EQ(uint32_t(back.cp), uint32_t(c.cp));
  }
}

TEST(Utf8, WideFormReplacesTheWholeSpanOfABrokenSequence) {
  EXPECT_EQ(toUTF16("a\xe2\x82" "b"), u"a\uFFFDb");         // two bytes of a cut sequence, one U+FFFD
  EXPECT_EQ(toUTF16("\xed\xa0\x80"), u"\uFFFD");            // the span of an encoded surrogate
  EXPECT_EQ(toUTF16("\xc0\xaf"), u"\uFFFD\uFFFD");          // a byte that leads nothing, then a stray one
  EXPECT_EQ(toUTF16("\xf5\x80"), u"\uFFFD\uFFFD");
}

}  // namespace
}  // namespace tarnlink
