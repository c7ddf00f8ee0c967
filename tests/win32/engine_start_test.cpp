// Tarnlink.exe as a per-user engine under Wine: it starts, holds its port, and ends with exit
// code 0 when wmQuit reaches its tray window.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/version.hpp"
#include "common/program_file.hpp"
#include "config/config.hpp"
#include "net/net.hpp"
#include "platform/win32/wstr.hpp"
#include "platform/win32/files_win32.hpp"

namespace {

using tarnlink::testkit::programFile;
using tarnlink::win32::widen;

TEST(EngineProgram, StartsListensAndQuitsCleanlyOnWmQuit) {
  auto exe = programFile();
  ASSERT_TRUE(std::filesystem::exists(exe)) << "no program file at " << exe.string();
  auto dir = std::filesystem::temp_directory_path() / ("tl-engine-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  tarnlink::config::Config c = tarnlink::config::defaultConfig();
  c.Port = 12979;
  tarnlink::platform::win32::Win32Files settingsFiles;
  ASSERT_TRUE(tarnlink::config::saveConfig(settingsFiles, c, (dir / "config.json").string()).ok());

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

// The program started with `args`; its process and thread handles.
PROCESS_INFORMATION startProgram(const std::wstring& args) {
  std::wstring cmd = L"\"" + programFile().wstring() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  EXPECT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  return pi;
}

// The message box titled "Tarnlink" that process `pi` shows (waiting up to 30 s), or null. Its text
// goes to `text` (the box's static control 0xFFFF).
HWND waitForBox(const PROCESS_INFORMATION& pi, std::string& text) {
  struct Found {
    DWORD pid;
    HWND box = nullptr;
  } found{pi.dwProcessId};
  for (int i = 0; i < 300 && !found.box; ++i) {
    if (WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) break;
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* f = reinterpret_cast<Found*>(p);
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          wchar_t cls[32] = {}, title[64] = {};
          GetClassNameW(w, cls, 32);
          GetWindowTextW(w, title, 64);
          if (pid == f->pid && std::wstring(cls) == L"#32770" && std::wstring(title) == L"Tarnlink") {
            f->box = w;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
  }
  if (found.box) {
    wchar_t buf[4096] = {};
    GetDlgItemTextW(found.box, 0xFFFF, buf, 4096);
    text = tarnlink::win32::narrow(buf);
  }
  return found.box;
}

// Presses OK on the box and returns the process's exit code once it ended (99 if it did not).
DWORD closeBoxAndWait(HWND box, PROCESS_INFORMATION& pi) {
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  DWORD code = 99;
  if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

// A data folder that cannot be written (here a file stands where it should be): the program says
// so in a message box and ends with 3, instead of taking it for another engine.
TEST(EngineProgram, DataFolderThatCannotBeWrittenIsShownInABoxAndEndsWithThree) {
  ASSERT_TRUE(std::filesystem::exists(programFile())) << "no program file at " << programFile().string();
  auto file = std::filesystem::temp_directory_path() / ("tl-not-a-folder-" + std::to_string(GetCurrentProcessId()));
  { std::ofstream(file) << "x"; }
  PROCESS_INFORMATION pi = startProgram(L"--portable --background --data-dir \"" + file.wstring() + L"\"");
  std::string text;
  HWND box = waitForBox(pi, text);
  ASSERT_NE(box, nullptr) << "no message box";
  EXPECT_EQ(text, "Cannot write to " + tarnlink::win32::narrow(file.wstring()) + ": it is a file, not a folder");
  EXPECT_EQ(closeBoxAndWait(box, pi), 3u);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

// --version and --help answer in a message box and start no engine (no data folder is touched).
TEST(EngineProgram, VersionAndHelpAnswerInABox) {
  ASSERT_TRUE(std::filesystem::exists(programFile())) << "no program file at " << programFile().string();
  auto dir = std::filesystem::temp_directory_path() / ("tl-version-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  for (const wchar_t* flag : {L"--version", L"--help"}) {
    SCOPED_TRACE(tarnlink::win32::narrow(flag));
    PROCESS_INFORMATION pi = startProgram(std::wstring(flag) + L" --background --data-dir \"" + dir.wstring() + L"\"");
    std::string text;
    HWND box = waitForBox(pi, text);
    ASSERT_NE(box, nullptr) << "no message box";
    if (std::wstring(flag) == L"--version")
      EXPECT_EQ(text, std::string(tarnlink::kAppName) + " " + tarnlink::kVersion);
    else
      EXPECT_NE(text.find("\n  --data-dir FOLDER "), std::string::npos) << text;
    EXPECT_EQ(closeBoxAndWait(box, pi), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "an engine started";
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
