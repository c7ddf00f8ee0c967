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

}  // namespace
}  // namespace tarnlink
