/*
 * Checks the Base64 encoder and decoder against each other and against fixed texts, covering both
 * encoder overloads, the padding rules and the input the decoder must refuse.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnlink {
namespace {

// RFC 4648's vectors. The text form (PowerShell's -EncodedCommand) and the byte form (the release
// key and signature) were two encoders once; both give the same text.
TEST(Base64, EncodesTheRfcVectorsFromTextAndBytes) {
  // The last row passes its length, 4, so the string keeps its final zero byte; the first three
  // bytes split into 62, 63, 62, 63, giving "+/+/".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeBase64(c.in), c.out) << c.in;
    std::vector<uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(encodeBase64(std::span<const uint8_t>(bytes)), c.out) << c.in;
    std::vector<uint8_t> back;
    ASSERT_TRUE(decodeBase64(c.out, back)) << c.out;
    EXPECT_EQ(back, bytes) << c.out;
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(decodeBase64("", out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(decodeBase64("Zm9vYg==", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "foob");
  // `out` still holds "foob" here, so the exact match below also proves that decoding replaces old
  // content rather than appending.
  EXPECT_TRUE(decodeBase64("+/+/", out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0xfb, 0xff, 0xbf}));
  for (const char* bad : {"Zm9vYg", "Zm9vYg=", "Zm9v=mFy", "Zm=vYg==", "-_-_", "Zm9v\nYmFy", "===="})
    EXPECT_FALSE(decodeBase64(bad, out)) << bad;
  const uint8_t raw[] = {0, 1, 2, 250, 251};
  // Lengths 0 to 5 meet each remainder modulo 3 twice, so no, two and one padding characters all
  // occur.
  for (size_t n = 0; n <= 5; ++n) {
    ASSERT_TRUE(decodeBase64(encodeBase64(std::span(raw, n)), out));
    EXPECT_EQ(out, std::vector<uint8_t>(raw, raw + n));
  }
}

}  // namespace
}  // namespace tarnlink
