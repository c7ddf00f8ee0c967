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

TEST(ProgramFile, OldSuffixIsCut) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\Program Files\\Tarnlink\\Tarnlink.exe", "C:\\Program Files\\Tarnlink\\Tarnlink.exe"},
      {"C:\\Tarnlink\\Tarnlink.exe.old", "C:\\Tarnlink\\Tarnlink.exe"},
      {"C:\\Tarnlink\\Tarnlink.EXE.OLD", "C:\\Tarnlink\\Tarnlink.EXE"},
      {"C:\\Tarnlink\\Tarnlink.exe.old.1234", "C:\\Tarnlink\\Tarnlink.exe"},
      {".exe.old", ".exe.old"},  // only after the first character
      {"a.exe.old", "a.exe"},
      {"/usr/bin/tarnlink", "/usr/bin/tarnlink"},
  };
  for (auto& tc : cases) EXPECT_EQ(withoutOldSuffix(tc.in), tc.want) << tc.in;
  EXPECT_TRUE(currentProgramFile().ends_with("test_config")) << currentProgramFile();
}

}  // namespace
}  // namespace tarnlink::config
