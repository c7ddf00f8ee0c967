/*
 * Checks that the process-wide boot ID, dashboard token and start time keep one value across
 * calls, and that the first two are lowercase hex of fixed length.
 */
#include "config/process.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tarnlink::config {
namespace {

TEST(ProcessValues, MadeOnceWithTheirFormats) {
  EXPECT_TRUE(std::regex_match(bootID(), std::regex("[0-9a-f]{12}"))) << bootID();
  EXPECT_TRUE(std::regex_match(dashboardToken(), std::regex("[0-9a-f]{32}"))) << dashboardToken();
  EXPECT_EQ(&bootID(), &bootID());
  EXPECT_EQ(dashboardToken(), dashboardToken());
  EXPECT_LE(startTime(), std::chrono::system_clock::now());
  EXPECT_EQ(startTime(), startTime());
}

}  // namespace
}  // namespace tarnlink::config
