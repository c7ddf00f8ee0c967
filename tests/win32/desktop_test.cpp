// The tray helper and the settings window under Wine: Tarnlink.exe started with "--tray" and
// "--window" as the user's session would start them, the helper's real icon against a running
// engine, and the settings window around a WebView2 runtime library of our own (Wine has none),
// around none (Edge in app mode: a stand-in msedge.exe of ours), and with no Edge either (the
// default handler: scripts/wine-test puts a stand-in xdg-open first on PATH).
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/path.hpp"
#include "base/version.hpp"
#include "common/program_file.hpp"
#include "common/wait.hpp"
#include "config/config.hpp"
#include "desktop/tray_helper.hpp"
#include "platform/helpers.hpp"
#include "platform/os.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "platform/win32/helpers_win32.hpp"
#include "platform/win32/wstr.hpp"
#include "platform/win32/files_win32.hpp"

namespace tarnlink::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnlink::win32::widen;
using testkit::buildDir;
using testkit::programFile;

fs::path standIn(const char* name) { return buildDir() / "tests" / "win32" / "standin" / name; }

// A Unix path (from the test driver) as Wine shows it.
fs::path fromUnix(const std::string& p) { return fs::path("Z:" + p); }

struct Child {
  PROCESS_INFORMATION pi{};
  bool started = false;
  ~Child() {
    if (!started) return;
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 9);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  // True when the process ended within `limit`.
  bool waitExit(std::chrono::milliseconds limit) {
    return WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  }
  bool running() { return WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT; }
  DWORD exitCode() {
    DWORD c = 99;
    GetExitCodeProcess(pi.hProcess, &c);
    return c;
  }
};

std::unique_ptr<Child> startProgram(const std::wstring& args) {
  auto c = std::make_unique<Child>();
  std::wstring cmd = L"\"" + programFile().wstring() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  c->started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &c->pi);
  return c;
}

// The top-level window of class `cls` that process `pid` owns.
HWND windowOf(DWORD pid, const wchar_t* cls) {
  struct Find {
    DWORD pid;
    const wchar_t* cls;
    HWND found;
  } f{pid, cls, nullptr};
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Find*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        wchar_t name[64] = {};
        GetClassNameW(h, name, 64);
        if (owner == f->pid && std::wstring(name) == f->cls) {
          f->found = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.found;
}

std::vector<std::string> linesOf(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- the helper's icon --------------------------------------------------------------------------

TEST(HelperIcon, IsAddedAndItsTipFollowsARunningEngine) {
  auto exe = programFile();
  ASSERT_TRUE(fs::exists(exe)) << "no program file at " << exe.string();
  auto dir = fs::temp_directory_path() / ("tl-helper-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  config::Config c = config::defaultConfig();
  c.Port = 12983;
  tarnlink::platform::win32::Win32Files settingsFiles;
  ASSERT_TRUE(config::saveConfig(settingsFiles, c, (dir / "config.json").string()).ok());
  auto engine = startProgram(L"--portable --background --data-dir \"" + dir.wstring() + L"\"");
  ASSERT_TRUE(engine->started);
  HWND engineTray = nullptr;
  ASSERT_TRUE(testkit::waitUntil(
      [&] { return (engineTray = windowOf(engine->pi.dwProcessId, L"TarnlinkTray")) != nullptr; }, 30s, 20ms));

  win32::Win32TrayHost host;
  desktop::HelperEnv env;
  env.port = c.Port;
  env.http = platform::httpRequest;
  desktop::TrayHelper helper(host, env);
  ASSERT_TRUE(host.create(nullptr).ok());
  EXPECT_TRUE(host.iconPresent());
  EXPECT_EQ(host.acceptedTip(), "Tarnlink 2.1.5");
  EXPECT_EQ(FindWindowW(L"TarnlinkTrayHelper", L"Tarnlink"), host.window());

  EXPECT_EQ(helper.helperPoll(), desktop::TrayHelper::Outcome::Go);
  EXPECT_TRUE(helper.snapshot().reachable);
  // The menu's command reaches the engine over WinHTTP; the next poll shows it in the tip.
  helper.runCommand(kMenuGameLock, helper.snapshot());
  EXPECT_EQ(helper.helperPoll(), desktop::TrayHelper::Outcome::Go);
  EXPECT_EQ(host.acceptedTip(), "Tarnlink 2.1.5 \u00B7 game lock on");
  helper.runCommand(kMenuGameLock, helper.snapshot());
  EXPECT_EQ(helper.helperPoll(), desktop::TrayHelper::Outcome::Go);
  EXPECT_EQ(host.acceptedTip(), "Tarnlink 2.1.5");

  // The shell restarted and forgot the icon: it comes back with the tip it had.
  NOTIFYICONDATAW gone{};
  gone.cbSize = sizeof gone;
  gone.hWnd = host.window();
  gone.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
  SendMessageW(host.window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(host.iconPresent());
  EXPECT_EQ(host.acceptedTip(), "Tarnlink 2.1.5");

  ASSERT_TRUE(PostMessageW(engineTray, wmQuit, 0, 0));
  ASSERT_TRUE(engine->waitExit(30s));
  EXPECT_EQ(helper.helperPoll(), desktop::TrayHelper::Outcome::Go);
  EXPECT_EQ(host.acceptedTip(), "Tarnlink \u00B7 not running");
  host.removeIcon();
  EXPECT_FALSE(host.iconPresent());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The open pop-up menu's lines as Windows holds them: text, then "(grayed)" and "(checked)".
std::vector<std::string> menuLines(HMENU menu) {
  std::vector<std::string> out;
  for (int i = 0, n = GetMenuItemCount(menu); i < n; ++i) {
    UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
    if (state & MF_SEPARATOR) {
      out.push_back("-");
      continue;
    }
    wchar_t text[128] = {};
    GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
    std::string line = std::to_string(GetMenuItemID(menu, i)) + " " + tarnlink::win32::narrow(text);
    if (state & MF_GRAYED) line += " (grayed)";
    if (state & MF_CHECKED) line += " (checked)";
    out.push_back(line);
  }
  return out;
}

TEST(HelperMenu, ARightClickShowsTheMenuAndItsLastItemEndsTheHelper) {
  // No engine on this port: the menu says so, and every item stays enabled.
  std::vector<std::string> seen;
  std::atomic<bool> ended{false};
  std::atomic<HWND> helperWindow{nullptr};
  std::thread ui([&] {
    win32::Win32TrayHost host;
    desktop::HelperEnv env;
    env.port = 12989;
    env.http = platform::httpRequest;
    desktop::TrayHelper helper(host, env);
    if (host.create([&](uint32_t m) { helper.onIconClick(m); }).failed()) return;
    helperWindow = host.window();
    host.runLoop();
    helper.joinTasks();
    ended = true;
  });
  ASSERT_TRUE(testkit::waitUntil([&] { return helperWindow.load() != nullptr; }, 20s, 20ms));
  // The shell's callback for a right click on the icon.
  ASSERT_TRUE(PostMessageW(helperWindow, wmTrayIcon, 1, WM_RBUTTONUP));
  HWND popup = nullptr;
  ASSERT_TRUE(testkit::waitUntil([&] { return (popup = FindWindowW(L"#32768", nullptr)) && IsWindowVisible(popup); },
                                 20s, 20ms))
      << "no menu appeared";
  HMENU menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
  ASSERT_NE(menu, nullptr);
  seen = menuLines(menu);
  // Up from nothing chosen lands on the last item; Enter takes it.
  PostMessageW(popup, WM_KEYDOWN, VK_UP, 0);
  PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
  bool done = testkit::waitUntil([&] { return ended.load(); }, 20s, 20ms);
  if (!done) PostMessageW(helperWindow, wmQuit, 0, 0);
  ui.join();
  EXPECT_TRUE(done) << "choosing \"Hide this tray icon\" did not end the helper";
  EXPECT_EQ(seen, (std::vector<std::string>{"0 Tarnlink service isn't running (grayed)", "-", "1 Open Tarnlink",
                                             "3 Bring mouse back here\tCtrl+Alt+Home", "4 Game lock\tCtrl+Alt+G",
                                             "2 Check for updates", "-", "9 Quit Tarnlink",
                                             "10 Hide this tray icon"}));
}

TEST(TrayHelperProgram, ASecondOneEndsAtOnceAndOneThatWaitsTakesOverWhenTheFirstEnds) {
  ASSERT_TRUE(fs::exists(programFile())) << "no program file";
  auto first = startProgram(L"--tray");
  ASSERT_TRUE(first->started);
  HWND firstWindow = nullptr;
  ASSERT_TRUE(testkit::waitUntil(
      [&] { return (firstWindow = windowOf(first->pi.dwProcessId, L"TarnlinkTrayHelper")) != nullptr; }, 20s, 20ms));

  auto second = startProgram(L"--tray");
  ASSERT_TRUE(second->started);
  ASSERT_TRUE(second->waitExit(20s)) << "a second helper kept running";
  EXPECT_EQ(second->exitCode(), 0u);
  EXPECT_TRUE(first->running());

  auto third = startProgram(L"--tray --wait");
  ASSERT_TRUE(third->started);
  // Ask the first to go ("Hide this tray icon" posts the same message), then measure the take-over.
  ASSERT_TRUE(PostMessageW(firstWindow, wmQuit, 0, 0));
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(first->waitExit(20s));
  EXPECT_EQ(first->exitCode(), 0u);
  HWND thirdWindow = nullptr;
  // The waiting helper gives up by itself after about 10 s; it must have the window before that.
  testkit::waitUntil(
      [&] { return (thirdWindow = windowOf(third->pi.dwProcessId, L"TarnlinkTrayHelper")) || !third->running(); }, 30s,
      20ms);
  ASSERT_NE(thirdWindow, nullptr) << "the waiting helper ended without taking over";
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::printf("[ figure ] tray helper take-over after the first ended: %lld ms\n",
              static_cast<long long>(took.count()));
  ASSERT_TRUE(PostMessageW(thirdWindow, wmQuit, 0, 0));
  ASSERT_TRUE(third->waitExit(20s));
  EXPECT_EQ(third->exitCode(), 0u);
}

// ---- the settings window ------------------------------------------------------------------------

constexpr const char* kEdgeKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
constexpr const char* kRuntimeKey = "Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

class SettingsWindowProgram : public ::testing::Test {
 protected:
  // The registry of this PC, through the Windows platform.
  sys::Registry& registry() { return *host_->platform.registry; }
  std::unique_ptr<platform::PlatformHost> host_ = platform::makePlatform();

  void SetUp() override {
    ASSERT_TRUE(fs::exists(programFile())) << "no program file";
    root_ = fs::temp_directory_path() / ("tl-window-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    auto& reg = registry();
    (void)reg.deleteTree(sys::RegRoot::LocalMachine, kEdgeKey);
    (void)reg.deleteTree(sys::RegRoot::CurrentUser, kRuntimeKey);
    if (setVersion_) (void)reg.deleteValue(sys::RegRoot::LocalMachine, "Software\\Tarnlink", "Version");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Our msedge.exe, registered where Edge registers itself.
  fs::path registerEdge() {
    fs::path dir = root_ / "edge";
    fs::create_directories(dir);
    fs::copy_file(standIn("msedge.exe"), dir / "msedge.exe");
    EXPECT_TRUE(registry().setValue(sys::RegRoot::LocalMachine, kEdgeKey, "",
                                                 sys::RegValue::string((dir / "msedge.exe").string())).ok());
    return dir / "msedge-args.txt";
  }

  // Our runtime library, registered for this user as version 1.0.0.0; its calls go to the file returned.
  fs::path registerRuntime(bool failing) {
    fs::path dir = root_ / "runtime";
    fs::create_directories(dir / "1.0.0.0");
    fs::copy_file(standIn("EmbeddedBrowserWebView.dll"), dir / "1.0.0.0" / "EmbeddedBrowserWebView.dll");
    if (failing) std::ofstream(dir / "1.0.0.0" / "fail.txt") << "x";
    auto& reg = registry();
    EXPECT_TRUE(reg.setValue(sys::RegRoot::CurrentUser, kRuntimeKey, "location", sys::RegValue::string(dir.string())).ok());
    EXPECT_TRUE(reg.setValue(sys::RegRoot::CurrentUser, kRuntimeKey, "pv", sys::RegValue::string("1.0.0.0")).ok());
    return dir / "1.0.0.0" / "webview-calls.txt";
  }

  // The installed service's version, as installation and updates record it.
  void setServiceVersion(const std::string& v) {
    setVersion_ = true;
    EXPECT_TRUE(registry().setValue(sys::RegRoot::LocalMachine, "Software\\Tarnlink", "Version",
                                                 sys::RegValue::string(v)).ok());
  }

  fs::path root_;
  bool setVersion_ = false;
};

TEST_F(SettingsWindowProgram, WithoutWebView2StartsEdgeInAppModeAndClosesTheEmptyWindow) {
  ASSERT_EQ(webView2DLL(registry(), fileExists), "") << "this prefix has a WebView2 runtime";
  fs::path args = registerEdge();
  auto w = startProgram(L"--window http://127.0.0.1:12984/");
  ASSERT_TRUE(w->started);
  ASSERT_TRUE(w->waitExit(30s)) << "the empty window stayed";
  EXPECT_EQ(w->exitCode(), 0u);
  // Until both lines are there (the stand-in may still be writing).
  ASSERT_TRUE(testkit::waitUntil([&] { return linesOf(args).size() >= 2; }, 20s, 20ms));
  EXPECT_EQ(linesOf(args), (std::vector<std::string>{"--app=http://127.0.0.1:12984/", "--window-size=1220,900"}));
}

TEST_F(SettingsWindowProgram, WithoutEdgeTheDefaultHandlerIsAskedToOpenTheAddress) {
  const char* capture = std::getenv("TL_XDG_CAPTURE");
  ASSERT_TRUE(capture && *capture) << "run it through scripts/wine-test, which captures the default handler";
  fs::path file = fromUnix(capture);
  auto w = startProgram(L"--window http://127.0.0.1:12985/dashboard");
  ASSERT_TRUE(w->started);
  ASSERT_TRUE(w->waitExit(30s));
  EXPECT_EQ(w->exitCode(), 0u);
  ASSERT_TRUE(testkit::waitUntil([&] { return has(linesOf(file), "http://127.0.0.1:12985/dashboard"); }, 20s, 20ms))
      << "the default handler got no such address";
}

TEST_F(SettingsWindowProgram, HostsTheRuntimeAndASecondRequestBringsTheWindowForward) {
  fs::path calls = registerRuntime(false);
  fs::path edgeArgs = registerEdge();
  auto w = startProgram(L"--window http://127.0.0.1:12986/");
  ASSERT_TRUE(w->started);
  ASSERT_TRUE(testkit::waitUntil([&] { return has(linesOf(calls), "controller visible 1"); }, 20s, 20ms))
      << "calls so far:\n"
      << linesOf(calls).size();
  HWND window = windowOf(w->pi.dwProcessId, L"TarnlinkWindow");
  ASSERT_NE(window, nullptr);
  wchar_t title[32] = {};
  GetWindowTextW(window, title, 32);
  EXPECT_EQ(std::wstring(title), L"Tarnlink");
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)) & 0x10CF0000u, 0x10CF0000u);

  // Minimised, then asked for again: the same window comes back; the new address is not used.
  ShowWindow(window, SW_MINIMIZE);
  ASSERT_TRUE(testkit::waitUntil([&] { return IsIconic(window) != 0; }, 20s, 20ms));
  auto again = startProgram(L"--window http://127.0.0.1:12999/other");
  ASSERT_TRUE(again->started);
  ASSERT_TRUE(again->waitExit(20s));
  EXPECT_EQ(again->exitCode(), 0u);
  EXPECT_TRUE(testkit::waitUntil([&] { return IsIconic(window) == 0; }, 20s, 20ms)) << "the window was not restored";
  EXPECT_TRUE(w->running());

  // Moved: the runtime hears of it.
  SetWindowPos(window, nullptr, 10, 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  EXPECT_TRUE(testkit::waitUntil([&] { return has(linesOf(calls), "controller parent moved"); }, 20s, 20ms));
  ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
  ASSERT_TRUE(w->waitExit(20s));
  EXPECT_EQ(w->exitCode(), 0u);

  auto lines = linesOf(calls);
  std::string all;
  for (auto& l : lines) all += l + "\n";
  std::string data = joinPath({os::getEnv("LOCALAPPDATA").value_or(""), "Tarnlink", "WebView2"});
  EXPECT_EQ(lines.at(0), "create environment 1 0 " + data + " no options") << all;
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(lines.at(1), "create controller, parent window valid") << all;
  for (const char* want : {"settings slot 10 0", "settings slot 12 0", "settings slot 14 0", "settings slot 18 0",
                           "navigate http://127.0.0.1:12986/", "controller visible 1", "controller close",
                           "freed environment", "freed controller"})
    EXPECT_TRUE(has(lines, want)) << want << "\n" << all;
  // The bounds follow the client area, and the settings come before the page.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.rfind("controller bounds 0 0 ", 0) == 0; }))
      << all;
  EXPECT_LT(std::find(lines.begin(), lines.end(), "settings slot 18 0"),
            std::find(lines.begin(), lines.end(), "navigate http://127.0.0.1:12986/"));
  for (auto& l : lines) EXPECT_EQ(l.find("unexpected"), std::string::npos) << l;
  EXPECT_FALSE(fs::exists(edgeArgs)) << "Edge was started although the runtime worked";
}

TEST_F(SettingsWindowProgram, AfterAnUpdateOfTheServiceTheWindowReopensUnderTheProgramOfTheNewVersion) {
  fs::path calls = registerRuntime(false);
  setServiceVersion(kVersion);
  auto w = startProgram(L"--window http://127.0.0.1:12988/");
  ASSERT_TRUE(w->started);
  ASSERT_TRUE(testkit::waitUntil([&] { return has(linesOf(calls), "controller visible 1"); }, 20s, 20ms));

  setServiceVersion("2.1.6");
  auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(w->waitExit(30s)) << "the window did not close for the new version";
  EXPECT_EQ(w->exitCode(), 0u);
  // The program that opens windows (here this very file: no service file is installed) opens
  // the same address again, waiting for the old window's lock.
  HWND next = nullptr;
  DWORD nextPid = 0;
  ASSERT_TRUE(testkit::waitUntil(
      [&] {
        next = FindWindowW(L"TarnlinkWindow", nullptr);
        if (next) GetWindowThreadProcessId(next, &nextPid);
        return next && nextPid != w->pi.dwProcessId;
      },
      30s, 20ms));
  ASSERT_TRUE(testkit::waitUntil(
      [&] {
        auto l = linesOf(calls);
        return std::count(l.begin(), l.end(), "navigate http://127.0.0.1:12988/") == 2;
      },
      20s, 20ms));
  // Started as a program the user sees, not hidden like a console tool.
  EXPECT_TRUE(IsWindowVisible(next));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed);
  std::printf("[ figure ] settings window reopened after the version change: %lld ms\n",
              static_cast<long long>(took.count()));
  HANDLE proc = OpenProcess(SYNCHRONIZE, FALSE, nextPid);
  ASSERT_NE(proc, nullptr);
  ASSERT_TRUE(PostMessageW(next, WM_CLOSE, 0, 0));
  EXPECT_EQ(WaitForSingleObject(proc, 20000), WAIT_OBJECT_0);
  CloseHandle(proc);
}

TEST_F(SettingsWindowProgram, ARuntimeThatFailsFallsBackToEdgeOnce) {
  fs::path calls = registerRuntime(true);
  fs::path args = registerEdge();
  auto w = startProgram(L"--window http://127.0.0.1:12987/");
  ASSERT_TRUE(w->started);
  ASSERT_TRUE(w->waitExit(30s));
  EXPECT_EQ(w->exitCode(), 0u);
  // Until both lines are there (the stand-in may still be writing).
  ASSERT_TRUE(testkit::waitUntil([&] { return linesOf(args).size() >= 2; }, 20s, 20ms));
  EXPECT_EQ(linesOf(args), (std::vector<std::string>{"--app=http://127.0.0.1:12987/", "--window-size=1220,900"}));
  auto lines = linesOf(calls);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("create environment 1 0 ", 0), 0u) << lines[0];
  EXPECT_FALSE(has(lines, "create controller, parent window valid"));
}

TEST_F(SettingsWindowProgram, RefusesAnythingButAWebAddress) {
  fs::path args = registerEdge();
  auto w = startProgram(L"--window C:\\windows\\notepad.exe");
  ASSERT_TRUE(w->started);
  ASSERT_TRUE(w->waitExit(30s));
  EXPECT_EQ(w->exitCode(), 1u);
  EXPECT_FALSE(fs::exists(args));
  EXPECT_EQ(FindWindowW(L"TarnlinkWindow", nullptr), nullptr);
}

}  // namespace
}  // namespace tarnlink::platform
