#include "base/error.hpp"

#include <gtest/gtest.h>

#include <type_traits>

// An Error does not test as a bool (a Result does, the other way round): only ok() and failed().
static_assert(!std::is_constructible_v<bool, tarnlink::Error>);

namespace tarnlink {
namespace {

const Error ErrSentinel("the sentinel");

TEST(Error, EmptyMeansNoError) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e.failed());
  EXPECT_EQ(e.text(), "");
  EXPECT_TRUE(e.wrap("ctx").ok());
}

TEST(Error, AnErrorHasFailedAndIsNotOk) {
  for (const Error& e : {Error("disk full"), Error(""), ErrSentinel.wrap("save")}) {
    EXPECT_TRUE(e.failed()) << e.text();
    EXPECT_FALSE(e.ok()) << e.text();
  }
}

TEST(Error, IdentitySurvivesWrappingButTextDoesNotMatch) {
  Error wrapped = ErrSentinel.wrap("dial").wrap("peer B");
  EXPECT_EQ(wrapped.text(), "peer B: dial: the sentinel");
  EXPECT_TRUE(wrapped.is(ErrSentinel));
  // An error with the same text is a different error.
  EXPECT_FALSE(Error("the sentinel").is(ErrSentinel));
  EXPECT_FALSE(Error().is(ErrSentinel));
}

}  // namespace
}  // namespace tarnlink
