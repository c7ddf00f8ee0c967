// The service queries and starting programs in the console user's session, against the real
// service control manager and WTS calls (under Wine: everything is session 1 and the console user's
// token is the Wine user's own).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/wait.hpp"
#include "platform/platform.hpp"
#include "platform/service.hpp"
#include "platform/win32/wstr.hpp"

namespace tarnlink::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service control of the Windows platform, as the modes reach it.
ServiceControl& services() {
  static std::unique_ptr<platform::PlatformHost> host = platform::makePlatform();
  return *host->platform.services;
}

TEST(Win32Service, NotInstalledReadsZero) {
  EXPECT_EQ(services().serviceState(), kServiceNone);
  EXPECT_FALSE(waitServiceState(services(), kServiceRunning, 0ms));
}

TEST(Win32Service, ThisProcessRunsInTheConsoleSession) {
  DWORD own = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &own));
  EXPECT_EQ(services().currentSession(), own);
  EXPECT_EQ(services().consoleSession(), own);
}

TEST(Win32Service, LaunchInUserSessionStartsTheProgramInItsFolder) {
  auto dir = fs::temp_directory_path() / "tl-launch";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const auto out = dir / "out.txt";
  wchar_t sys[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(sys, MAX_PATH), 0u);
  const std::string cmd = win32::narrow(sys) + "\\cmd.exe";
  // cmd writes its working folder: the folder given to the start.
  ASSERT_TRUE(
      services().launchInUserSession(cmd, "\"" + cmd + "\" /C cd > out.tmp & move out.tmp out.txt", dir.string()));
  ASSERT_TRUE(testkit::waitUntil([&] { return fs::exists(out) && fs::file_size(out) > 0; }, 20s, 50ms));
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  EXPECT_TRUE(fs::equivalent(fs::path(line), dir)) << line;

  EXPECT_FALSE(services().launchInUserSession(win32::narrow(sys) + "\\no-such-program.exe", "x", ""));
}

}  // namespace
}  // namespace tarnlink::sys
