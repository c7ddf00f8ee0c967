// Tarnlink.exe as the service "Tarnlink" under Wine, for real: sc create/start/stop, the agent it
// starts with CreateProcessAsUserW, the stop event, the status reports; and an agent engine in
// this process whose input desktop reads "Winlogon". Under Wine the service runs as the Wine user
// (not the system account), everything is session 1 and SESSIONCHANGE never arrives: the session
// and identity rules are checked by the portable tests.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/files.hpp"
#include "common/program_file.hpp"
#include "common/wait.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "app/engine_mode.hpp"
#include "platform/agents.hpp"
#include "platform/httpclient.hpp"
#include "platform/os.hpp"
#include "platform/platform.hpp"
#include "platform/service.hpp"
#include "platform/system.hpp"
#include "platform/system_detail.hpp"
#include "platform/win32/wstr.hpp"
#include "platform/win32/files_win32.hpp"

namespace tarnlink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::programFile;

constexpr int kPort = 23981;

bool answersPing(const std::string& id) {
  platform::HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(kPort) + "/__tarnlink/ping";
  r.timeout = 2s;
  auto a = platform::httpRequest(r);
  return a && a->status == 200 && a->body == "tarnlink:" + id;
}

SERVICE_STATUS queryStatus() {
  SERVICE_STATUS st{};
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return st;
  if (SC_HANDLE svc = OpenServiceW(scm, L"Tarnlink", SERVICE_QUERY_STATUS)) {
    QueryServiceStatus(svc, &st);
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
  return st;
}

// The machine folder of the service and its agents, with settings on a port of this test. Wine
// hands services "ProgramData" = C:\users\Public, while programs started from a prompt get
// C:\ProgramData: both get the settings, and the log is read from the one that has it.
struct MachineFolder {
  MachineFolder() {
    config::Config c = config::defaultConfig();
    c.MachineName = "WINESVC";
    c.Layout = {"WINESVC"};
    c.Port = kPort;
    config::normalize(c);
    id = c.ID;
    dirs.push_back(fs::path(win32::widen(tarnlink::sys::detail::systemLocations().machineDataDir())));
    if (auto pub = os::getEnv("PUBLIC")) dirs.push_back(fs::path(win32::widen(*pub)) / "Tarnlink");
    for (auto& d : dirs) {
      fs::create_directories(d);
      std::error_code ec;
      fs::remove(d / "tarnlink.log", ec);
      tarnlink::platform::win32::Win32Files settingsFiles;
      EXPECT_TRUE(config::saveConfig(settingsFiles, c, win32::narrow((d / "config.json").wstring())).ok());
    }
  }
  std::string log() const {
    std::string all;
    for (auto& d : dirs) all += testkit::readFile(d / "tarnlink.log");
    return all;
  }
  std::vector<fs::path> dirs;
  std::string id;
};

// The Windows platform of this PC: its child tools, registry, locations and service control.
platform::Platform& machine() {
  static std::unique_ptr<platform::PlatformHost> host = platform::makePlatform();
  return host->platform;
}

// Removes the service "Tarnlink" of this prefix before and after a test.
struct NoService {
  NoService() { clear(); }
  ~NoService() { clear(); }
  static void clear() {
    if (machine().services->serviceState() == sys::kServiceNone) return;
    machine().tools->run("sc.exe", {"stop", "Tarnlink"});
    sys::waitServiceState(*machine().services, sys::kServiceStopped, 15s);
    machine().tools->run("sc.exe", {"delete", "Tarnlink"});
    testkit::waitUntil([] { return machine().services->serviceState() == sys::kServiceNone; }, 10s, 20ms);
  }
};

TEST(Win32ServiceHost, ScStartKeepsAnAgentAndScStopEndsIt) {
  const fs::path exe = programFile();
  ASSERT_TRUE(fs::exists(exe)) << "no program file at " << exe.string();
  MachineFolder m;
  NoService none;
  ASSERT_EQ(machine().services->serviceState(), sys::kServiceNone);

  const std::string binPath = "\"" + win32::narrow(exe.wstring()) + "\" --service";
  auto created = machine().tools->run("sc.exe", {"create", "Tarnlink", "binPath=", binPath});
  ASSERT_TRUE(created.error.ok()) << created.error.text();
  EXPECT_EQ(machine().services->serviceState(), sys::kServiceStopped);

  const auto started = Clock::now();
  machine().tools->run("sc.exe", {"start", "Tarnlink"});
  EXPECT_TRUE(sys::waitServiceState(*machine().services, sys::kServiceRunning, 15s));
  ASSERT_TRUE(testkit::waitUntil([&] { return answersPing(m.id); }, 30s, 20ms)) << m.log();
  std::printf("[ figure ] sc start to the agent answering its ping: %lld ms\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  SERVICE_STATUS st = queryStatus();
  EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_RUNNING));
  EXPECT_EQ(st.dwControlsAccepted, 0x85u);
  EXPECT_EQ(st.dwServiceType & 0xFF, DWORD(SERVICE_WIN32_OWN_PROCESS));
  std::string log = m.log();
  EXPECT_NE(log.find("Service 2.1.5 starting"), std::string::npos) << log;
  EXPECT_NE(log.find("Tarnlink 2.1.5 starting as WINESVC (service, Default desktop)"), std::string::npos) << log;

  // sc stop: the agent hears the stop event and ends, then the service reports STOPPED.
  machine().tools->run("sc.exe", {"stop", "Tarnlink"});
  EXPECT_TRUE(sys::waitServiceState(*machine().services, sys::kServiceStopped, 15s));
  EXPECT_TRUE(testkit::waitUntil([&] { return !answersPing(m.id); }, 10s, 20ms));
  log = m.log();
  EXPECT_NE(log.find("Service asked the agent to stop"), std::string::npos) << log;
  EXPECT_NE(log.find("Service stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("Agent exited with code"), std::string::npos) << log;

  auto deleted = machine().tools->run("sc.exe", {"delete", "Tarnlink"});
  EXPECT_TRUE(deleted.error.ok()) << deleted.error.text();
  EXPECT_TRUE(testkit::waitUntil([] { return machine().services->serviceState() == sys::kServiceNone; }, 10s, 20ms));
}

TEST(Win32ServiceHost, ServiceModeFromAPromptLogsTheDispatcherErrorAndEndsWithZero) {
  const fs::path exe = programFile();
  ASSERT_TRUE(fs::exists(exe)) << "no program file at " << exe.string();
  MachineFolder m;
  auto r = machine().tools->run(win32::narrow(exe.wstring()), {"--service"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const std::string log = m.log();
  EXPECT_NE(log.find("Service 2.1.5 starting"), std::string::npos) << log;
  EXPECT_NE(log.find("Not started by the Service Control Manager: "), std::string::npos) << log;
  EXPECT_NE(log.find("1063"), std::string::npos) << log;
}

// The real input desktop and stop event, and a Win32 agent engine whose input desktop is scripted.
class ScriptedDesktop : public platform::AgentSide {
 public:
  explicit ScriptedDesktop(platform::AgentSide& real) : real_(real) {}
  std::string inputDesktopName() override {
    std::lock_guard lk(mu_);
    return name_;
  }
  std::unique_ptr<platform::StopEvent> openStopEvent() override { return real_.openStopEvent(); }
  void set(std::string n) {
    std::lock_guard lk(mu_);
    name_ = std::move(n);
  }

 private:
  platform::AgentSide& real_;
  std::mutex mu_;
  std::string name_ = "Default";
};

TEST(Win32Agent, RealInputDesktopAndStopEvent) {
  auto host = platform::makePlatform();
  ASSERT_NE(host->platform.agentSide, nullptr);
  // In this test's virtual desktop Wine names the input desktop; it is never empty here.
  EXPECT_FALSE(host->platform.agentSide->inputDesktopName().empty());

  auto launcher = platform::makeAgentLauncher("C:\\nowhere\\Tarnlink.exe");
  ASSERT_TRUE(launcher->createStopEvent().ok());
  auto ev = host->platform.agentSide->openStopEvent();
  ASSERT_NE(ev, nullptr);
  EXPECT_FALSE(ev->wait(0ms));
  launcher->setStopEvent(true);
  EXPECT_TRUE(ev->wait(1000ms));
  launcher->setStopEvent(false);
  EXPECT_FALSE(ev->wait(0ms));
  // A program that is not there cannot be started; the error says by which call.
  auto a = launcher->launchAgent(machine().services->currentSession(), "Default");
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().text().find("CreateProcessAsUserW"), std::string::npos) << a.error().text();
}

TEST(Win32Agent, AnAgentWhoseInputDesktopReadsWinlogonEndsWith31) {
  auto host = platform::makePlatform();
  ScriptedDesktop desk(*host->platform.agentSide);
  platform::Platform plat = host->platform;
  plat.agentSide = &desk;
  auto dir = fs::temp_directory_path() / ("tl-agent-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  config::Config c = config::defaultConfig();
  c.Port = kPort + 1;
  tarnlink::platform::win32::Win32Files settingsFiles;
  ASSERT_TRUE(config::saveConfig(settingsFiles, c, win32::narrow((dir / "config.json").wstring())).ok());
  app::EngineOptions o;
  o.role = Role::Agent;
  o.desktop = "Default";
  o.listenAddress = "127.0.0.1";
  o.dataDir = win32::narrow(dir.wstring());
  o.background = true;
  o.platform = &plat;
  std::promise<void> up;
  o.started = [&](engine::App&) { up.set_value(); };
  auto run = std::async(std::launch::async, [&] { return app::runEngine(o); });
  ASSERT_EQ(up.get_future().wait_for(60s), std::future_status::ready);
  desk.set("Winlogon");
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(run.get(), 31);
  // The engine keeps the session's single-instance lock for the life of its process: this test
  // process gives it back for the tests after it.
  host->platform.process->releaseSingleInstance();
  const std::string log = testkit::readFile(dir / "tarnlink.log");
  EXPECT_NE(log.find("Input desktop is now Winlogon; restarting there"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarnlink
