// Installing Tarnlink.exe as the service under Wine and removing it again, for real: the program
// file in Program Files\Tarnlink, the service's command line and start type, the running agent
// answering its ping, the registry values and the uninstall record; again over the running
// service; then the quiet removal. Also the set-up front end with scripted answers, whose "Yes"
// runs the elevated installation (Wine never prompts). icacls, netsh, "sc config" and "sc failure"
// are stubs or unknown here: their command lines are checked natively.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.hpp"
#include "app/install_mode.hpp"
#include "app/setup_mode.hpp"
#include "app/setup_system.hpp"
#include "common/files.hpp"
#include "common/program_file.hpp"
#include "common/wait.hpp"
#include "config/config.hpp"
#include "engine/contextmenu.hpp"
#include "net/net.hpp"
#include "platform/httpclient.hpp"
#include "platform/os.hpp"
#include "platform/platform.hpp"
#include "platform/service.hpp"
#include "platform/system.hpp"
#include "platform/system_detail.hpp"
#include "platform/win32/wstr.hpp"

namespace {

using namespace tarnlink;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testkit::waitUntil;

// The Windows platform of this PC: its child tools, registry, locations and service control.
platform::Platform& machine() {
  static std::unique_ptr<platform::PlatformHost> host = platform::makePlatform();
  return host->platform;
}

// The installed service's folder (Program Files\Tarnlink).
fs::path serviceFolder() { return fs::u8path(machine().locations->paths().serviceInstallDir); }

// Runs the program with `args` and returns its exit code (-1 when it did not end within 3 min).
int runProgram(const fs::path& exe, const std::wstring& args) {
  std::wstring cmd = L"\"" + exe.wstring() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return -2;
  CloseHandle(pi.hThread);
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(pi.hProcess, 180000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

struct ServiceConfig {
  bool exists = false;
  std::string binPath;
  DWORD startType = 0;
};

ServiceConfig serviceConfig() {
  ServiceConfig c;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return c;
  SC_HANDLE svc = OpenServiceW(scm, L"Tarnlink", SERVICE_QUERY_CONFIG);
  if (svc) {
    c.exists = true;
    DWORD need = 0;
    QueryServiceConfigW(svc, nullptr, 0, &need);
    std::vector<char> buf(need);
    auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (need && QueryServiceConfigW(svc, q, need, &need)) {
      c.binPath = win32::narrow(q->lpBinaryPathName ? q->lpBinaryPathName : L"");
      c.startType = q->dwStartType;
    }
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
  return c;
}

std::string pingAnswer(int port) {
  platform::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/__tarnlink/ping";
  req.timeout = 2s;
  auto r = platform::httpRequest(req);
  return r ? r->body : std::string();
}

// The agent's port, so that it never meets another test's engine on 12950: one that nothing holds
// now on any address, below the system's range of ephemeral ports. The agent listens on it seconds
// later; a port from that range (as listen(..., 0) hands out) may meanwhile become another
// program's on this busy machine, as its own listener, as the local end of a connection or as one
// left in TIME_WAIT, and any of them keeps the agent from listening on it. Ports below the range
// are only ever taken by a program that names them.
int freePort() {
  constexpr int kFirst = 20000, kCount = 12000;  // Linux hands out 32768-60999, Windows 49152-65535
  const int start = int(GetCurrentProcessId() * 7919u + GetTickCount()) % kCount;
  for (int i = 0; i < 200; ++i) {
    const int p = kFirst + (start + i * 61) % kCount;
    if (auto l = net::listen("", uint16_t(p))) {
      (*l)->close();
      return p;
    }
  }
  return 0;
}

std::string processes() {
  std::string out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
    out += win32::narrow(e.szExeFile) + "(" + std::to_string(e.th32ProcessID) + ") ";
  CloseHandle(snap);
  return out;
}

// Wine's taskkill rejects /FI, so killOtherInstances ends nothing here. What it ends on Windows
// and nothing else under Wine does: the tray helpers that the agent started from the installed
// file (a Tarnlink.exe whose parent and grandparent are Tarnlink.exe: host, agent, helper).
// Returns how many it ended; with `waitForOne`, first waits up to 15 s for the agent to start one.
int endTrayHelpers(bool waitForOne = false) {
  int ended = 0;
  auto end = std::chrono::steady_clock::now() + (waitForOne ? 15s : 0s);
  do {
  struct P {
    DWORD parent;
    bool ours;
  };
  std::map<DWORD, P> all;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
    all[e.th32ProcessID] = {e.th32ParentProcessID, _wcsicmp(e.szExeFile, L"Tarnlink.exe") == 0};
  CloseHandle(snap);
  auto ours = [&](DWORD pid) { return all.count(pid) && all[pid].ours; };
  for (const auto& [pid, p] : all) {
    if (!p.ours || !ours(p.parent) || !ours(all[p.parent].parent)) continue;
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
      TerminateProcess(h, 1);
      WaitForSingleObject(h, 5000);
      CloseHandle(h);
      ++ended;
    }
  }
  if (!ended && waitForOne) std::this_thread::sleep_for(200ms);
  } while (!ended && std::chrono::steady_clock::now() < end);
  return ended;
}

class InstallWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(testkit::programFile())) << testkit::programFile();
    removeAll();
    // The downloaded file, somewhere the user keeps downloads.
    download_ = fs::temp_directory_path() / ("tl-download-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(download_);
    fs::copy_file(testkit::programFile(), download_ / "Tarnlink.exe", fs::copy_options::overwrite_existing);
    // Machine-wide settings already there: they stay, and name the agent's port.
    config::Config c = config::defaultConfig();
    port_ = freePort();
    ASSERT_NE(port_, 0);
    c.Port = port_;
    c.AutoUpdate = false;
    c.ShareStats = false;
    config::normalize(c);
    id_ = c.ID;
    fs::create_directories(fs::u8path(tarnlink::sys::detail::systemLocations().machineDataDir()));
    machineConfig_ = fs::u8path(tarnlink::sys::detail::systemLocations().machineDataDir()) / "config.json";
    std::ofstream(machineConfig_, std::ios::binary | std::ios::trunc) << config::encodeConfig(c);
    configText_ = testkit::readFile(machineConfig_);
    // Wine hands services "ProgramData" = C:\users\Public: the agent's settings live there.
    if (auto pub = os::getEnv("PUBLIC")) {
      serviceData_ = fs::u8path(*pub) / "Tarnlink";
      fs::create_directories(serviceData_);
      std::ofstream(serviceData_ / "config.json", std::ios::binary | std::ios::trunc) << config::encodeConfig(c);
    }
  }

  void TearDown() override {
    removeAll();
    std::error_code ec;
    fs::remove_all(download_, ec);
    if (!serviceData_.empty()) fs::remove_all(serviceData_, ec);
  }

  // Leaves no installation behind, whatever a test did.
  static void removeAll() {
    endTrayHelpers();
    if (serviceConfig().exists) {
      (void)machine().tools->run("sc.exe", {"stop", "Tarnlink"});
      (void)sys::waitServiceState(*machine().services, sys::kServiceStopped, 20s);
      (void)machine().tools->run("sc.exe", {"delete", "Tarnlink"});
    }
    sys::Registry& reg = *machine().registry;
    (void)reg.deleteTree(sys::RegRoot::LocalMachine, app::kTarnlinkKey);
    (void)reg.deleteTree(sys::RegRoot::LocalMachine, app::kUninstallKey);
    (void)reg.deleteValue(sys::RegRoot::LocalMachine, sys::kRunKey, sys::kRunValue);
    std::error_code ec;
    const fs::path dir = fs::u8path(machine().locations->paths().serviceInstallDir);
    waitUntil([&] { return !fs::exists(dir) || fs::remove_all(dir, ec) > 0; }, 10s);
    fs::remove_all(fs::u8path(tarnlink::sys::detail::systemLocations().machineDataDir()), ec);
  }

  static std::string machineLog() { return testkit::readFile(fs::u8path(tarnlink::sys::detail::systemLocations().machineDataDir()) / "tarnlink.log"); }
  // The agent's and the service host's log (their machine folder under Wine, see SetUp).
  std::string serviceLog() const {
    return serviceData_.empty() ? std::string() : testkit::readFile(serviceData_ / "tarnlink.log");
  }

  std::string hklm(const char* key, const char* name) {
    return sys::regReadString(*machine().registry, sys::RegRoot::LocalMachine, key, name);
  }

  // The state a successful installation leaves.
  void expectInstalled() {
    const std::string exe = machine().locations->serviceExe();
    EXPECT_EQ(testkit::readFile(fs::u8path(exe)), testkit::readFile(testkit::programFile()));
    ServiceConfig c = serviceConfig();
    ASSERT_TRUE(c.exists);
    EXPECT_TRUE(equalFold(c.binPath, "\"" + exe + "\" --service")) << c.binPath;
    EXPECT_EQ(c.startType, DWORD(SERVICE_AUTO_START));
    EXPECT_EQ(machine().services->serviceState(), sys::kServiceRunning);
    EXPECT_TRUE(waitUntil([&] { return pingAnswer(port_) == "tarnlink:" + id_; }, 20s))
        << "port " << port_ << " answered \"" << pingAnswer(port_) << "\"\n"
        << processes() << "\ninstaller's log:\n" << machineLog() << "\nservice's log:\n" << serviceLog();
    EXPECT_EQ(hklm(app::kTarnlinkKey, "Port"), std::to_string(port_));
    EXPECT_EQ(hklm(app::kTarnlinkKey, "InstallDir"), machine().locations->paths().serviceInstallDir);
    EXPECT_EQ(hklm(app::kTarnlinkKey, "Version"), "2.1.5");
    for (const char* v : {"DisplayName", "DisplayVersion", "Publisher", "DisplayIcon", "InstallLocation",
                          "UninstallString", "QuietUninstallString", "URLInfoAbout", "InstallDate"})
      EXPECT_FALSE(hklm(app::kUninstallKey, v).empty()) << v;
    EXPECT_EQ(hklm(app::kUninstallKey, "QuietUninstallString"), "\"" + exe + "\" --uninstall --quiet");
    EXPECT_EQ(hklm(app::kUninstallKey, "InstallDate").size(), 8u);
    EXPECT_EQ(hklm(sys::kRunKey.data(), "Tarnlink"), "\"" + exe + "\" --tray");
    EXPECT_EQ(testkit::readFile(machineConfig_), configText_);
    EXPECT_NE(testkit::readFile(fs::u8path(tarnlink::sys::detail::systemLocations().machineDataDir()) / "tarnlink.log").find("Installed and started"),
              std::string::npos);
  }

  fs::path download_, machineConfig_, serviceData_;
  std::string configText_, id_;
  int port_ = 0;
};

TEST_F(InstallWin32, InstallAgainAndRemoveQuietly) {
  ASSERT_EQ(runProgram(download_ / "Tarnlink.exe", L"--install-service"), 0) << machineLog();
  expectInstalled();

  // Again over the running service.
  EXPECT_EQ(endTrayHelpers(true), 1);
  ASSERT_EQ(runProgram(download_ / "Tarnlink.exe", L"--install-service"), 0) << machineLog() << processes();
  expectInstalled();

  // The service's menu, as its agent writes it, goes with the removal.
  ASSERT_TRUE(waitUntil([] { return machine().registry->keyExists(sys::RegRoot::LocalMachine,
                                                                    engine::kMenuSubKey); }, 20s));

  // The uninstall record's quiet command, run from the installed file while the service's host,
  // agent and tray helper run from it too: the removal ends them and outlasts itself.
  ASSERT_EQ(runProgram(fs::u8path(machine().locations->serviceExe()), L"--uninstall --quiet"), 0);
  EXPECT_FALSE(serviceConfig().exists);
  EXPECT_EQ(hklm(app::kTarnlinkKey, "Version"), "");
  EXPECT_EQ(hklm(app::kUninstallKey, "DisplayName"), "");
  EXPECT_EQ(hklm(sys::kRunKey.data(), "Tarnlink"), "");
  EXPECT_FALSE(machine().registry->keyExists(sys::RegRoot::LocalMachine, engine::kMenuSubKey));
  EXPECT_TRUE(waitUntil([] { return !fs::exists(serviceFolder()); }, 20s)) << processes();
  EXPECT_NE(machineLog().find("Removed"), std::string::npos) << machineLog();
  // Not purged: the settings stay for a reinstallation.
  EXPECT_EQ(testkit::readFile(machineConfig_), configText_);
}

// The set-up front end as the downloaded file runs it, with the answers scripted and the elevated
// copy being the downloaded Tarnlink.exe.
class FrontEnd : public app::SetupSystem {
 public:
  explicit FrontEnd(fs::path program)
      : real_(app::systemSetup(machine())), program_(win32::narrow(program.wstring())), tools_(*this) {}
  app::InstallLocations locations() override { return real_->locations(); }
  std::string programFile() override { return program_; }
  sys::Registry& registry() override { return real_->registry(); }
  platform::Files& files() override { return real_->files(); }
  sys::ChildTools& tools() override { return tools_; }
  int serviceState() override { return real_->serviceState(); }
  bool waitServiceState(int s, std::chrono::milliseconds l) override { return real_->waitServiceState(s, l); }
  bool startServiceNow() override { return real_->startServiceNow(); }
  void restoreSystemCursors() override { real_->restoreSystemCursors(); }
  void openSettingsWindow(const std::string& url) override { windows.push_back(url); }
  bool ping(int port, std::chrono::milliseconds limit) override { return real_->ping(port, limit); }
  void sleep(std::chrono::milliseconds d) override { real_->sleep(d); }
  std::string today() override { return real_->today(); }

  std::vector<std::string> elevations, started, windows;

 private:
  // The machine's child tools, except that programs are not started (only noted) and the elevated
  // copy is the downloaded file.
  class Tools final : public sys::ChildTools {
   public:
    explicit Tools(FrontEnd& f) : f_(f), real_(*machine().tools) {}
    sys::RunResult run(const std::string& p, const std::vector<std::string>& a) override { return real_.run(p, a); }
    Error startDetached(const std::string& p, const std::vector<std::string>& a) override {
      f_.started.push_back(p + (a.empty() ? "" : " " + a[0]));
      return {};
    }
    Error startDetachedCommandLine(const std::string& p, const std::string& line) override {
      return real_.startDetachedCommandLine(p, line);
    }
    Error startProgram(const std::string& p, const std::vector<std::string>& a) override {
      return real_.startProgram(p, a);
    }
    int runElevatedFile(const std::string& file, const std::string& parameters) override {
      return real_.runElevatedFile(file, parameters);
    }
    int runElevated(const std::string& parameters) override {
      f_.elevations.push_back(parameters);
      return real_.runElevatedFile(f_.program_, parameters);
    }
    void killOtherInstances() override { real_.killOtherInstances(); }
    Error copyFile(const std::string& s, const std::string& d) override { return real_.copyFile(s, d); }
    void notifyAssociationsChanged() override { real_.notifyAssociationsChanged(); }
    bool isUserAnAdmin() override { return real_.isUserAnAdmin(); }

   private:
    FrontEnd& f_;
    sys::ChildTools& real_;
  };

  std::unique_ptr<app::SetupSystem> real_;
  std::string program_;
  Tools tools_;
};

class ScriptedUi : public platform::Ui {
 public:
  Error createTrayWindow(bool, platform::MailHandler) override { return {}; }
  uintptr_t trayWindow() override { return 0; }
  bool post(uint32_t, uintptr_t, intptr_t) override { return false; }
  void runLoop() override {}
  void quitLoop() override {}
  void destroyTrayWindow() override {}
  int messageBox(const std::string&, const std::string& text, uint32_t) override {
    asked.push_back(text);
    if (answers.empty()) return 2;
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  void shellOpen(const std::string&) override {}
  void openSettingsWindow(const std::string&) override {}
  std::deque<int> answers;
  std::vector<std::string> asked;
};

TEST_F(InstallWin32, FrontEndInstallsOnYesAndRunsOnceOnNo) {
  FrontEnd host(download_ / "Tarnlink.exe");
  {
    ScriptedUi ui;
    ui.answers = {app::kIdNo};
    EXPECT_EQ(app::runInstaller(host, ui), std::nullopt);
    ASSERT_EQ(ui.asked.size(), 1u);
    EXPECT_EQ(ui.asked[0].rfind("Install Tarnlink 2.1.5 on this PC?", 0), 0u);
    EXPECT_TRUE(host.elevations.empty());
    EXPECT_FALSE(serviceConfig().exists);
  }
  {
    ScriptedUi ui;
    ui.answers = {app::kIdYes};
    ASSERT_EQ(app::runInstaller(host, ui), 0) << machineLog();
    EXPECT_EQ(host.elevations, std::vector<std::string>{"--install-service"});
    EXPECT_EQ(host.started, std::vector<std::string>{machine().locations->serviceExe() + " --tray"});
    EXPECT_EQ(host.windows, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port_) + "/"});
    expectInstalled();
  }
  {
    // Started again, the downloaded file now offers the update.
    ScriptedUi ui;
    ui.answers = {2};  // Cancel
    EXPECT_EQ(app::runInstaller(host, ui), 0);
    ASSERT_EQ(ui.asked.size(), 1u);
    EXPECT_EQ(ui.asked[0].rfind("Update Tarnlink to version 2.1.5?", 0), 0u);
  }
  {
    // Removal through the front end, quietly, by an administrator (Wine's user is one).
    EXPECT_EQ(endTrayHelpers(true), 1);
    ScriptedUi ui;
    app::runUninstaller(host, ui, true);
    EXPECT_TRUE(ui.asked.empty());
    EXPECT_FALSE(serviceConfig().exists);
    EXPECT_TRUE(waitUntil([] { return !fs::exists(serviceFolder()); }, 20s));
  }
}

}  // namespace
