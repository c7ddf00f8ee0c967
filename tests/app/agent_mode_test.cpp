// The agent's tasks in a whole engine run as the service's agent on the headless platform: the
// input desktop ends it with 30 or 31, the service's stop event with 0, and the tray helper is
// started in the user's session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "common/wait.hpp"
#include "config/process.hpp"
#include "engine/agent.hpp"
#include "app/engine_mode.hpp"
#include "engine/harness.hpp"
#include "platform/headless/agents_headless.hpp"
#include "platform/service.hpp"
#include "platform/system.hpp"
#include "platform/headless/files_headless.hpp"

namespace tarnlink::engine::testing {
namespace {

using namespace std::chrono_literals;
using app::EngineOptions;
using app::runEngine;

constexpr int kPort = 23961;

TEST(AgentDesktop, ExitCodeForEachInputDesktop) {
  struct Case {
    const char* input;
    const char* own;
    int code;
  } cases[] = {
      {"Winlogon", "Default", 31}, {"WINLOGON", "Default", 31}, {"Default", "Winlogon", 30},
      {"default", "Winlogon", 30}, {"default", "Default", 0},   {"Winlogon", "winlogon", 0},
      {"", "Default", 0},          {"", "Winlogon", 0},         {"Screen-saver", "Default", 0},
      {"Disconnect", "Winlogon", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExitCode(c.input, c.own), c.code) << c.input << " on " << c.own;
}

// An agent engine on a thread of its own, with the stop event and input desktop in `folder`.
struct AgentRun {
  AgentRun(const TempDir& dir, const std::string& desktop) : side(dir.str()) {
    config::Config c = testConfig("A", {{"A", {1, 1}}});
    c.Port = kPort;
    platform::headless::HeadlessFiles settingsFiles;
    EXPECT_TRUE(config::saveConfig(settingsFiles, c, dir.str() + "/config.json").ok());
    plat.platform.agentSide = &side;
    // The installed program file of this platform's own locations, not of the process.
    sys::FolderVariables folders;
    folders.programW6432 = dir.str() + "/Program Files";
    plat.locations.setFolderVariables(folders);
    opts.role = Role::Agent;
    opts.desktop = desktop;
    opts.listenAddress = "127.0.5.9";
    opts.dataDir = dir.str();
    opts.background = true;
    opts.platform = &plat.platform;
    opts.started = [this](App& a) { startedP.set_value(&a); };
    result = std::async(std::launch::async, [this] { return runEngine(opts); });
  }
  ~AgentRun() {
    if (result.valid() && result.wait_for(0ms) != std::future_status::ready) {
      if (App* a = app()) a->requestQuit();
      result.wait();
    }
  }
  App* app() {
    if (!app_) {
      auto f = startedP.get_future();
      while (f.wait_for(10ms) != std::future_status::ready)
        if (result.wait_for(0ms) == std::future_status::ready) return nullptr;
      app_ = f.get();
    }
    return app_;
  }
  int exitCode() {
    EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
    return result.get();
  }
  // Waits until the watcher has read the input desktop `n` more times.
  bool readsMore(int n) {
    const int target = side.reads() + n;
    return testkit::waitUntil([&] { return side.reads() >= target; }, 10s);
  }

  platform::headless::HeadlessPlatform plat;
  platform::headless::HeadlessAgentSide side;
  EngineOptions opts;
  std::promise<App*> startedP;
  std::future<int> result;
  App* app_ = nullptr;
};

bool logged(const std::string& line) {
  for (auto& l : recentLogs(Logger::kRecentMax))
    if (l.size() >= line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0) return true;
  return false;
}

TEST(AgentRun, TheOtherDesktopEndsTheAgentWithItsCodeAndOthersKeepItRunning) {
  struct Case {
    std::string own;
    std::vector<std::string> keepRunning;  // read first: the agent stays
    std::string change;
    int code;
  } cases[] = {
      {"Default", {"default", "", "Screen-saver"}, "Winlogon", 31},
      {"Winlogon", {"WinLogon", "", "Disconnect"}, "Default", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own);
    logger().reset();
    TempDir dir;
    AgentRun run(dir, c.own);
    ASSERT_NE(run.app(), nullptr);
    for (const auto& name : c.keepRunning) {
      run.side.setInputDesktop(name);
      ASSERT_TRUE(run.readsMore(2)) << name;  // read after the change, and decided on
      EXPECT_FALSE(run.app()->quit.raised()) << name;
    }
    run.side.setInputDesktop(c.change);
    EXPECT_EQ(run.exitCode(), c.code);
    EXPECT_TRUE(logged("Input desktop is now " + c.change + "; restarting there"));
  }
}

TEST(AgentRun, TheServicesStopEventEndsTheAgentWithZero) {
  logger().reset();
  TempDir dir;
  std::ofstream(platform::headless::stopEventFile(dir.str())) << "0\n";
  AgentRun run(dir, "Default");
  ASSERT_NE(run.app(), nullptr);
  ASSERT_TRUE(run.readsMore(1));
  EXPECT_FALSE(run.app()->quit.raised());
  std::ofstream(platform::headless::stopEventFile(dir.str())) << "1\n";
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_TRUE(logged("Service asked the agent to stop"));
}

// The service host's files are read only as small regular files: a link to a device, a FIFO, a
// folder or a huge file changes nothing, and neither blocks the watchers, so the stop is prompt.
TEST(AgentRun, StateFilesThatAreNoSmallRegularFilesChangeNothingAndBlockNothing) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a link to /dev/zero", [](auto& p) { fs::create_symlink("/dev/zero", p); }},
      {"a FIFO", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](auto& p) { fs::create_directory(p); }},
      {"Winlogon in a file of a MiB", [](auto& p) { std::ofstream(p) << "Winlogon" << std::string(1 << 20, ' '); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path desktop = platform::headless::inputDesktopFile(dir.str());
    const fs::path stop = platform::headless::stopEventFile(dir.str());
    c.make(desktop);
    c.make(stop);
    // A reader stuck in opening a FIFO is let go at the end, so a failure cannot hang the run.
    auto unblock = [&] {
      for (const auto& p : {desktop, stop}) {
        int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
    };
    {
      AgentRun run(dir, "Default");
      App* a = run.app();
      if (!a) unblock();
      ASSERT_NE(a, nullptr);
      const bool read = run.readsMore(3);
      if (!read) unblock();
      EXPECT_TRUE(read);
      EXPECT_FALSE(a->quit.raised());
      const auto asked = std::chrono::steady_clock::now();
      a->requestQuit();
      const bool ended = run.result.wait_for(10s) == std::future_status::ready;
      if (!ended) unblock();
      EXPECT_TRUE(ended);
      EXPECT_EQ(run.exitCode(), 0);
      std::printf("[ figure ] %s: the agent ended %lld ms after the quit\n", c.name,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - asked)
                                             .count()));
    }
  }
}

TEST(AgentRun, KeepsTheTrayHelperInTheUsersSession) {
  TempDir dir;
  AgentRun run(dir, "Default");
  ASSERT_NE(run.app(), nullptr);
  std::vector<sys::headless::HeadlessServiceControl::Launch> l;
  testkit::waitUntil([&] { return !(l = run.plat.services.launches()).empty(); }, 10s);
  ASSERT_FALSE(l.empty());
  const std::string exe = dir.str() + "/Program Files/Tarnlink/Tarnlink.exe";
  EXPECT_EQ(l[0].application, exe);
  EXPECT_EQ(l[0].commandLine, "\"" + exe + "\" --tray");
  EXPECT_EQ(l[0].workDir, sys::folderOf(exe));
  // An agent shows no icon of its own: the tray helper does.
  EXPECT_FALSE(run.plat.ui.iconShown());
  run.app()->requestQuit();
  EXPECT_EQ(run.exitCode(), 0);
}

}  // namespace
}  // namespace tarnlink::engine::testing
