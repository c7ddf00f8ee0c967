// Tarnlink.exe as a per-user engine under Wine: it starts, holds its port, and ends with exit
// code 0 when wmQuit reaches its tray window.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "net/net.hpp"
#include "platform/win32/wstr.hpp"

namespace {

using tarnlink::win32::widen;

// The program next to this build's tests: $TL_WIN_BUILD, else the tree's default Windows build.
std::filesystem::path programFile() {
  std::string build;
  if (const char* b = std::getenv("TL_WIN_BUILD"); b && *b) {
    build = b;
  } else {
    std::string here = __FILE__;  // <root>/tests/win32/engine_start_test.cpp
    build = here.substr(0, here.rfind("/tests/")) + "/build/windows";
  }
  if (!build.empty() && build[0] == '/') build = "Z:" + build;
  return std::filesystem::path(build) / "src" / "app" / "Tarnlink.exe";
}

TEST(EngineProgram, StartsListensAndQuitsCleanlyOnWmQuit) {
  auto exe = programFile();
  ASSERT_TRUE(std::filesystem::exists(exe)) << "no program file at " << exe.string();
  auto dir = std::filesystem::temp_directory_path() / ("tl-engine-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  tarnlink::config::Config c = tarnlink::config::defaultConfig();
  c.Port = 12979;
  ASSERT_FALSE(tarnlink::config::saveConfig(c, (dir / "config.json").string()));

  std::wstring cmd = L"\"" + exe.wstring() + L"\" --portable --background --data-dir \"" + dir.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();

  // Its tray window appears once the engine is up (the port is bound before that).
  HWND tray = nullptr;
  for (int i = 0; i < 300 && !tray; ++i) {
    if (WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) break;
    tray = FindWindowW(L"TarnlinkTray", L"Tarnlink");
  }
  ASSERT_NE(tray, nullptr) << "the engine did not come up";
  auto conn = tarnlink::net::dial("127.0.0.1", 12979, std::chrono::seconds(5));
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text());
  if (conn) (*conn)->close();

  ASSERT_TRUE(PostMessageW(tray, 1034, 0, 0));  // wmQuit
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  std::ifstream log(dir / "tarnlink.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("starting as " + c.MachineName), std::string::npos) << text;
  EXPECT_NE(text.find("Shutting down"), std::string::npos) << text;
  log.close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
