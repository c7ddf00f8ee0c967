#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/machine.hpp"
#include "platform/os.hpp"

namespace tarnlink {
namespace {

TEST(Win32Os, RandomSourceFillsAndDiffers) {
  std::array<std::byte, 32> a{}, b{};
  platform::randomBytes(a);
  platform::randomBytes(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::byte, 32>{}));
}

TEST(Win32Os, FolderVariablesAreRead) {
  SetEnvironmentVariableW(L"TARNLINK_TEST_VAR", L"C:\\Users\\\u00e9l\u00e8ve");
  EXPECT_EQ(os::getEnv("TARNLINK_TEST_VAR"), std::optional<std::string>("C:\\Users\\\xc3\xa9l\xc3\xa8ve"));
  SetEnvironmentVariableW(L"TARNLINK_TEST_VAR", nullptr);
  EXPECT_EQ(os::getEnv("TARNLINK_TEST_VAR"), std::nullopt);
  EXPECT_TRUE(os::getEnv("SystemRoot").has_value());
}

TEST(Win32Os, ProgramFileIsThisExe) {
  std::string p = os::programFilePath();
  EXPECT_TRUE(p.ends_with("tarnlink_win32_tests.exe")) << p;
}

TEST(Win32Os, ReplaceFileOverwritesAnExistingTarget) {
  auto dir = std::filesystem::temp_directory_path() / "tl-replace-test";
  std::filesystem::create_directories(dir);
  auto from = (dir / "a.tmp").string(), to = (dir / "a.json").string();
  std::ofstream(to) << "old";
  std::ofstream(from) << "new";
  ASSERT_TRUE(os::replaceFile(from, to).ok()) << os::replaceFile(from, to).text();
  std::string got;
  std::ifstream(to) >> got;
  EXPECT_EQ(got, "new");
  EXPECT_FALSE(std::filesystem::exists(from));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnlink
