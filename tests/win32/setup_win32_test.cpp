// The Windows side of the Explorer menu, the send command and the installation's folder removal:
// the menu in the real registry, the send command through WinHTTP against a real local server, the
// warning when nothing answers (through the Ui seam, so no dialog can hang the test), the Windows
// path rules of the removal guard and the deferred removal run by the real cmd.exe.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/install_mode.hpp"
#include "app/send_mode.hpp"
#include "app/setup_system.hpp"
#include "common/wait.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "engine/contextmenu.hpp"
#include "http/api.hpp"
#include "http/local.hpp"
#include "net/net.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "platform/win32/files_win32.hpp"

namespace {

using namespace tarnlink;
using namespace std::chrono_literals;
using testkit::waitUntil;

// Message boxes recorded instead of shown.
class RecordingUi : public platform::Ui {
 public:
  struct Box {
    std::string title, text;
    uint32_t flags;
  };
  Error createTrayWindow(bool, platform::MailHandler) override { return {}; }
  uintptr_t trayWindow() override { return 0; }
  bool post(uint32_t, uintptr_t, intptr_t) override { return false; }
  void runLoop() override {}
  void quitLoop() override {}
  void destroyTrayWindow() override {}
  int messageBox(const std::string& title, const std::string& text, uint32_t flags) override {
    std::lock_guard lk(mu);
    boxes.push_back({title, text, flags});
    return answer;
  }
  void shellOpen(const std::string& target) override {
    std::lock_guard lk(mu);
    opened.push_back(target);
  }
  void openSettingsWindow(const std::string& url) override { shellOpen(url); }
  std::mutex mu;
  std::vector<Box> boxes;
  std::vector<std::string> opened;
  int answer = 1;
};

TEST(SendCommandWin32, ReachesTheServicesEngineAndWarnsWhenNoneAnswers) {
  auto host = platform::makePlatform();
  config::Config cfg = config::defaultConfig();
  cfg.MachineName = "WINE";
  cfg.Layout = {"WINE", "BRAVO"};
  config::normalize(cfg);
  auto app = engine::newApp(cfg, host->platform);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::vector<std::string>>> sends;
  http::ApiServices svc = http::defaultServices(host->platform);
  svc.sendFiles = [&](engine::App&, const std::string& target, const std::vector<std::string>& paths) {
    {
      std::lock_guard lk(mu);
      sends.emplace_back(target, paths);
    }
    cv.notify_all();
    return Error{};
  };
  http::LocalServer srv(*app, svc);
  auto l = net::listen("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().text();
  std::shared_ptr<net::Listener> listener = std::move(*l);
  srv.start([listener]() -> std::unique_ptr<Stream> {
    auto c = listener->accept();
    return c ? std::move(*c) : nullptr;
  });
  const uint16_t port = listener->addr().port;

  // The service is installed: its recorded port is the engine's.
  auto reg = sys::makeMemoryRegistry();
  sys::regWriteHKLM(*reg, app::kTarnlinkKey, "Version", "2.1.5");
  sys::regWriteHKLM(*reg, app::kTarnlinkKey, "Port", std::to_string(port));
  RecordingUi ui;
  platform::win32::Win32Files files;
  app::SendCommandDeps deps;
  deps.ui = &ui;
  deps.registry = reg.get();
  deps.files = &files;
  deps.http = platform::httpRequest;
  deps.settingsPath = (std::filesystem::temp_directory_path() / "tl-send-unused.json").string();
  // The engine checks that what it is handed can be read: a real file of this PC.
  const std::filesystem::path report = std::filesystem::temp_directory_path() / "tl-send-report.pdf";
  std::ofstream(report) << "report";
  const std::string reportPath = report.string();
  EXPECT_EQ(app::runSendCommand(app::Args({"--send", "BRAVO", reportPath}), deps), 0);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return !sends.empty(); }));
    EXPECT_EQ(sends[0].first, "BRAVO");
    EXPECT_EQ(sends[0].second, std::vector<std::string>{reportPath});
  }
  EXPECT_TRUE(ui.boxes.empty());
  // The engine's refusals reach the user in the warning box.
  EXPECT_EQ(app::runSendCommand(app::Args({"--send", "ZULU", reportPath}), deps), 1);
  std::filesystem::remove(report);
  EXPECT_EQ(app::runSendCommand(app::Args({"--send", "BRAVO", reportPath}), deps), 1);
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[0].text, "tl-send-report.pdf can't be sent to ZULU: unknown PC");
  EXPECT_EQ(ui.boxes[0].flags, 48u);
  EXPECT_TRUE(ui.boxes[1].text.starts_with("tl-send-report.pdf can't be sent to BRAVO: ")) << ui.boxes[1].text;
  EXPECT_NE(ui.boxes[1].text.find(reportPath), std::string::npos) << ui.boxes[1].text;
  ui.boxes.clear();

  listener->close();
  srv.stop();
  app->raiseQuit();
  app->tasks.stop();

  // Nothing answers on the port now.
  app::runSendCommand(app::Args({"--send", "BRAVO", "C:\\Users\\Public\\report.pdf"}), deps);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, "Tarnlink");
  EXPECT_EQ(ui.boxes[0].text, app::kNotRunningText);
  EXPECT_EQ(ui.boxes[0].flags, 48u);
}

// The menu written through the Windows registry (HKEY_CURRENT_USER) reads back as written, the
// separator flag as a number; removal leaves none of the five trees.
TEST(ContextMenuWin32, TreeInTheRealRegistry) {
  auto host = platform::makePlatform();
  sys::Registry& reg = *host->platform.registry;
  const auto U = sys::RegRoot::CurrentUser;
  engine::removeContextMenu(reg, U);
  engine::ContextMenu menu(reg, [tools = host->platform.tools] { tools->notifyAssociationsChanged(); });
  const std::string prog = "C:\\Program Files\\Tarnlink\\Tarnlink.exe";
  ASSERT_TRUE(menu.update(U, prog, {"ALPHA", "BRAVO"}));
  const std::string shell = std::string(engine::kMenuSubKey) + "\\shell";
  EXPECT_EQ(sys::regReadString(reg, U, shell + "\\02_send", "MUIVerb"), "Send to BRAVO");
  EXPECT_EQ(sys::regReadString(reg, U, shell + "\\02_send\\command", ""),
            "\"" + prog + "\" --send \"BRAVO\" \"%1\"");
  EXPECT_EQ(reg.getValue(U, shell + "\\99_open", "CommandFlags"), sys::RegValue::dword(32));
  EXPECT_EQ(sys::regReadString(reg, U, std::string(engine::kMenuDeskBackKey) + "\\command", ""),
            "\"" + prog + "\" --open-received");
  EXPECT_FALSE(menu.update(U, prog, {"ALPHA", "BRAVO"}));
  engine::removeContextMenu(reg, U);
  for (std::string_view k : {engine::kMenuFilesKey, engine::kMenuDirsKey, engine::kMenuSubKey,
                             engine::kMenuDirBackKey, engine::kMenuDeskBackKey})
    EXPECT_FALSE(reg.keyExists(U, k)) << k;
}

TEST(InstallFoldersWin32, RemovableOnlyWhenItIsAnInstallFolder) {
  struct Case {
    const char* folder;
    bool ok;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Tarnlink", true},
      {"c:/users/me/AppData/Local/Programs/TARNLINK\\", true},
      {"\\\\server\\share\\Tarnlink", true},
      {"", false},
      {"Tarnlink", false},
      {"Programs\\Tarnlink", false},
      {"C:Tarnlink", false},
      {"\\Tarnlink", false},
      {"C:\\", false},
      {"C:\\Users\\me", false},
      {"\\\\server\\Tarnlink", false},
      {"C:\\Tarnlink\\..", false},
      {"C:\\%PUBLIC%\\Tarnlink", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::removableInstallFolder(c.folder), c.ok) << c.folder;
}

// The deferred removal as installation and removal start it: cmd.exe removes the folder with
// everything in it, also when a program still runs from it for some seconds after the start (the
// uninstaller itself, the copy that waits for it): it tries again until that program has ended.
TEST(InstallFoldersWin32, DeferredRemovalByCmdOutlastsAProgramRunningFromIt) {
  auto dir = std::filesystem::temp_directory_path() / ("tl-rm-" + std::to_string(GetCurrentProcessId())) / "Tarnlink";
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "a.txt") << "x";
  const std::string folder = dir.string();
  ASSERT_TRUE(app::removableInstallFolder(folder));
  // A program file in the folder that runs for about five seconds: a copy of cmd.exe pinging.
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::filesystem::path runner = dir / "runner.exe";
  std::filesystem::copy_file(std::filesystem::path(system) / "cmd.exe", runner);
  std::wstring line = L"\"" + runner.wstring() + L"\" /C ping 127.0.0.1 -n 6 >nul";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(runner.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);

  auto host = platform::makePlatform();
  ASSERT_TRUE(
      host->platform.tools->startDetachedCommandLine("cmd.exe", "cmd.exe /C " + app::deferredRemovalCommand(folder))
          .ok());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  CloseHandle(pi.hProcess);
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(dir); }, 30s));
  const auto gone = std::chrono::steady_clock::now();
  std::printf("the program ran %.1f s after the removal's start; the folder went %.1f s after it ended\n",
              std::chrono::duration<double>(ended - t0).count(), std::chrono::duration<double>(gone - ended).count());
  std::error_code ec;
  std::filesystem::remove_all(dir.parent_path(), ec);
}

}  // namespace
