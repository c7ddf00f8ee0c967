#include "base/utf16.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tarnlink {
namespace {

TEST(Utf16, Conversion) {
  struct {
    std::string in;
    std::u16string want;
  } cases[] = {
      {"", u""},
      {"Tarnlink", u"Tarnlink"},
      {"\xc3\xa9l\xc3\xa8ve", u"\u00e9l\u00e8ve"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"a\xf0\x9f\x98\x80" "b", u"a\U0001F600b"},
      {"\xff", u"\uFFFD"},                   // not UTF-8
      {"\xe2\x82", u"\uFFFD"},               // cut short
      {"\xed\xa0\x80", u"\uFFFD"},           // an encoded surrogate
      {"\xc0\xaf", u"\uFFFD\uFFFD"},         // over-long form
  };
  for (auto& tc : cases) {
    EXPECT_EQ(toUTF16(tc.in), tc.want) << tc.in;
    auto p = utf16p(tc.in);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, tc.want);
  }
  EXPECT_EQ(fromUTF16(u"a\U0001F600\u00e9"), "a\xf0\x9f\x98\x80\xc3\xa9");
  EXPECT_EQ(fromUTF16(std::u16string(1, u'\xD800')), "\xef\xbf\xbd");
}

TEST(Utf16, ZeroCharacterHasNoZeroTerminatedForm) {
  EXPECT_FALSE(utf16p(std::string("a\0b", 3)));
  EXPECT_FALSE(utf16p(std::string(1, '\0')));
  EXPECT_EQ(toUTF16(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

TEST(Utf16, CopyIsCutAndAlwaysTerminated) {
  struct {
    const char* name;
    std::string in;
    size_t bufSize;
    std::u16string want;
  } cases[] = {
      {"fits", "abc", 8, u"abc"},
      {"fits exactly", "abc", 4, u"abc"},
      {"one too long", "abcd", 4, u"abc"},
      {"room for the zero only", "abc", 1, u""},
      {"pair fits", "a\xf0\x9f\x98\x80", 4, u"a\U0001F600"},
      {"cut would split the pair", "a\xf0\x9f\x98\x80", 3, u"a"},
      {"cut right before a pair", "ab\xf0\x9f\x98\x80", 3, u"ab"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::array<char16_t, 8> buf;
    buf.fill(u'#');
    size_t n = copyUTF16(std::span(buf.data(), tc.bufSize), tc.in);
    EXPECT_EQ(n, tc.want.size());
    EXPECT_EQ(std::u16string(buf.data(), n), tc.want);
    EXPECT_EQ(buf[n], u'\0');
    for (size_t i = tc.bufSize; i < buf.size(); ++i) EXPECT_EQ(buf[i], u'#') << "wrote past the buffer at " << i;
  }
  std::array<char16_t, 1> none{u'#'};
  EXPECT_EQ(copyUTF16(std::span(none.data(), 0), "x"), 0u);
  EXPECT_EQ(none[0], u'#');
}

}  // namespace
}  // namespace tarnlink
