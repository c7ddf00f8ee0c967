#include "base/json.hpp"

#include <gtest/gtest.h>

namespace tarnlink {
namespace {

TEST(JsonMember, ReadsItsTypeAndRefusesOthers) {
  struct Case {
    const char* body;
    bool ok;
    int64_t want;  // what the member holds after the read (7 when it keeps its value)
  } cases[] = {
      {R"({})", true, 7},
      {R"({"n":null})", true, 7},
      {R"({"n":-3})", true, -3},
      {R"({"n":9223372036854775807})", true, INT64_MAX},
      {R"({"n":"3"})", false, 7},
      {R"({"n":1.5})", false, 7},
      {R"({"n":true})", false, 7},
      // Above what the member can hold: refused, never wrapped to a negative size.
      {R"({"n":9223372036854775808})", false, 7},
      {R"({"n":18446744073709551615})", false, 7},
  };
  for (const auto& c : cases) {
    int64_t n = 7;
    EXPECT_EQ(readMember(nlohmann::json::parse(c.body), "n", n), c.ok) << c.body;
    EXPECT_EQ(n, c.want) << c.body;
  }

  // Narrower members keep their own limits, in either object order.
  int32_t small = 0;
  EXPECT_FALSE(readMember(nlohmann::ordered_json::parse(R"({"n":2147483648})"), "n", small));
  EXPECT_FALSE(readMember(nlohmann::ordered_json::parse(R"({"n":-2147483649})"), "n", small));
  EXPECT_TRUE(readMember(nlohmann::ordered_json::parse(R"({"n":-2147483648})"), "n", small));
  EXPECT_EQ(small, INT32_MIN);
  uint16_t port = 0;
  EXPECT_FALSE(readMember(nlohmann::json::parse(R"({"n":-1})"), "n", port));
  EXPECT_FALSE(readMember(nlohmann::json::parse(R"({"n":65536})"), "n", port));

  std::string text = "kept";
  bool flag = false;
  const auto j = nlohmann::json::parse(R"({"t":"x","f":true,"wrong":1})");
  EXPECT_TRUE(readMember(j, "t", text));
  EXPECT_TRUE(readMember(j, "f", flag));
  EXPECT_EQ(text, "x");
  EXPECT_TRUE(flag);
  EXPECT_FALSE(readMember(j, "wrong", text));
  EXPECT_FALSE(readMember(j, "wrong", flag));
}

// The one reading of a whole number. Its callers once disagreed on a number out of range: the
// settings file puts -1 in its place (and repairs it), readMember and the wire codec refuse it, and
// the local API's cell numbers took 18446744073709551615 for -1.
TEST(JsonNumber, WholeNumbersByTheRangeOfTheTarget) {
  using W = WholeNumber;
  struct Case {
    const char* value;
    W asInt32, asUint16, asInt64;
    int64_t taken;  // the value read where it was taken
  } cases[] = {
      {"0", W::Taken, W::Taken, W::Taken, 0},
      {"-1", W::Taken, W::OutOfRange, W::Taken, -1},
      {"65535", W::Taken, W::Taken, W::Taken, 65535},
      {"65536", W::Taken, W::OutOfRange, W::Taken, 65536},
      {"2147483647", W::Taken, W::OutOfRange, W::Taken, INT32_MAX},
      {"2147483648", W::OutOfRange, W::OutOfRange, W::Taken, 2147483648},
      {"-2147483648", W::Taken, W::OutOfRange, W::Taken, INT32_MIN},
      {"-2147483649", W::OutOfRange, W::OutOfRange, W::Taken, -2147483649},
      {"9223372036854775807", W::OutOfRange, W::OutOfRange, W::Taken, INT64_MAX},
      {"9223372036854775808", W::OutOfRange, W::OutOfRange, W::OutOfRange, 0},
      {"18446744073709551615", W::OutOfRange, W::OutOfRange, W::OutOfRange, 0},
      {"1.0", W::NotWhole, W::NotWhole, W::NotWhole, 0},
      {"\"7\"", W::NotWhole, W::NotWhole, W::NotWhole, 0},
      {"true", W::NotWhole, W::NotWhole, W::NotWhole, 0},
      {"null", W::NotWhole, W::NotWhole, W::NotWhole, 0},
  };
  auto check = [](const auto& v, const Case& c) {
    int32_t i32 = 7;
    uint16_t u16 = 7;
    int64_t i64 = 7;
    EXPECT_EQ(readWhole(v, i32), c.asInt32) << c.value;
    EXPECT_EQ(readWhole(v, u16), c.asUint16) << c.value;
    EXPECT_EQ(readWhole(v, i64), c.asInt64) << c.value;
    // Only a number taken changes the target.
    EXPECT_EQ(i32, c.asInt32 == WholeNumber::Taken ? c.taken : 7) << c.value;
    EXPECT_EQ(u16, c.asUint16 == WholeNumber::Taken ? c.taken : 7) << c.value;
    EXPECT_EQ(i64, c.asInt64 == WholeNumber::Taken ? c.taken : 7) << c.value;
  };
  for (const auto& c : cases) {
    check(nlohmann::json::parse(c.value), c);
    check(nlohmann::ordered_json::parse(c.value), c);
  }
}

}  // namespace
}  // namespace tarnlink
