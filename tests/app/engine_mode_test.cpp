// The engine's start-up and shutdown on the headless platform, on loopback addresses of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "app/engine_mode.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "common/program_file.hpp"
#include "common/wait.hpp"
#include "engine/contextmenu.hpp"
#include "engine/harness.hpp"
#include "net/net.hpp"
#include "platform/headless/files_headless.hpp"

namespace tarnlink::engine::testing {
namespace {

using namespace std::chrono_literals;
using app::EngineOptions;
using app::portInUseMessage;
using app::runEngine;

// Not the default port: a developer's own engine may hold that one on every address.
constexpr int kPort = 23951;

// Loopback address `n` of this test process: test runs from several checkouts at once each get
// addresses of their own, so one run never finds its port taken by another.
std::string loopback(int n) {
  const unsigned pid = unsigned(::getpid());
  return "127." + std::to_string(10 + pid % 200) + "." + std::to_string(1 + (pid / 200) % 250) + "." + std::to_string(n);
}

// One engine run on a thread of its own (its UI thread).
struct EngineRun {
  EngineRun(const std::string& address, const TempDir& dir, platform::headless::HeadlessPlatform& plat) {
    config::Config c = testConfig("A", {{"A", {1, 1}}, {"B", {2, 1}}});
    c.Port = kPort;
    platform::headless::HeadlessFiles settingsFiles;
    EXPECT_TRUE(config::saveConfig(settingsFiles, c, dir.str() + "/config.json").ok());
    opts.listenAddress = address;
    opts.dataDir = dir.str();
    opts.background = true;
    opts.platform = &plat.platform;
    opts.started = [this](App& a) { startedP.set_value(&a); };
  }
  void start() {
    result = std::async(std::launch::async, [this] { return runEngine(opts); });
  }
  // The running App, or null if the engine ended before its loop.
  App* app() {
    auto f = startedP.get_future();
    while (f.wait_for(10ms) != std::future_status::ready)
      if (result.wait_for(0ms) == std::future_status::ready) return nullptr;
    return f.get();
  }
  int exitCode() {
    EXPECT_EQ(result.wait_for(60s), std::future_status::ready);
    return result.get();
  }
  EngineOptions opts;
  std::promise<App*> startedP;
  std::future<int> result;
};

TEST(Engine, QuitReleasesEverythingRestoresTheCursorsAndReturnsTheCode) {
  TempDir dir;
  platform::headless::HeadlessPlatform plat({{{0, 0, 1920, 1080}}});
  EngineRun run(loopback(1), dir, plat);
  run.start();
  App* app = run.app();
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(plat.input.hooksInstalled());
  EXPECT_TRUE(plat.ui.iconShown());
  EXPECT_TRUE(plat.process.boosted());
  // The terminal is told where the dashboard is and how to stop.
  EXPECT_EQ(plat.ui.said(), std::vector<std::string>{"Dashboard: http://127.0.0.1:23951/ (Ctrl+C stops it)"});
  // The port is ours: nobody else may listen on it.
  EXPECT_FALSE(net::listen(loopback(1), kPort).has_value());

  // A peer B; the user moves into it and holds a key there. A controller of this PC holds one too.
  auto b = std::make_shared<Peer>("B");
  b->Screen = proto::Screen{0, 0, 1920, 1080, {{0, 0, 1920, 1080}}};
  auto ctl = std::make_shared<Peer>("C");
  std::promise<void> done;
  plat.ui.postTask([&] {
    {
      base::MutexLock lk(app->mu);
      app->pcs.setPeer("B", b);
    }
    plat.input.feedMouse(kWmMouseMove, {1919, 500, 0, 0});
    plat.input.feedKey({65, 30, 0, 0});
    app->handleMessage(ctl, proto::buildKey(66, 48, 0));
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  {
    base::MutexLock lk(app->mu);
    EXPECT_EQ(app->control.focus, "B");
  }
  plat.input.clearInjected();
  b->queue.drain();

  app->requestQuitCode(31);
  EXPECT_EQ(run.exitCode(), 31);
  // B got the key-up before msgLeave; the key injected for the controller was released here.
  auto sent = b->queue.drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], proto::buildKey(65, 30, 2));
  EXPECT_EQ(sent[1], proto::buildLeave());
  EXPECT_EQ(plat.input.injected(), std::vector<platform::InputRecord>{keyRecord(66, 48, 2)});
  EXPECT_FALSE(plat.input.hooksInstalled());
  EXPECT_FALSE(plat.ui.iconShown());
  EXPECT_FALSE(plat.cursors.blank());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cursors-hidden"));
  // The port is free again.
  EXPECT_TRUE(net::listen(loopback(1), kPort).has_value());
}

// The engine writes its Explorer menu through the platform it was given: into that platform's own
// registry, never one that another engine of the process would share.
TEST(Engine, WritesTheSendMenuIntoItsPlatformsRegistry) {
  TempDir dir;
  platform::headless::HeadlessPlatform plat, other;
  EngineRun run(loopback(4), dir, plat);
  run.start();
  App* app = run.app();
  ASSERT_NE(app, nullptr);
  const std::string send = std::string(kMenuSubKey) + "\\shell\\01_send";
  auto menuText = [&](platform::headless::HeadlessPlatform& p) {
    return sys::regReadString(*p.platform.registry, sys::RegRoot::CurrentUser, send, "MUIVerb");
  };
  EXPECT_TRUE(testkit::waitUntil([&] { return menuText(plat) == "Send to B"; })) << menuText(plat);
  EXPECT_EQ(menuText(other), "");
  app->requestQuit();
  EXPECT_EQ(run.exitCode(), 0);
}

TEST(Engine, NotificationIconShowsBalloonsAnswersClicksAndComesBackAfterTheShell) {
  TempDir dir;
  platform::headless::HeadlessPlatform plat;
  EngineRun run("127.0.5.7", dir, plat);
  run.start();
  App* app = run.app();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(plat.tray.present());
  EXPECT_EQ(plat.tray.tip(), "Tarnlink 2.1.5");

  // A notice becomes a balloon on the icon; the feed stays empty in the per-user program.
  app->notifier->notify("Game lock on", "The mouse stays on this PC. Press Ctrl+Alt+G to unlock.");
  ASSERT_TRUE(testkit::waitUntil([&] { return !plat.tray.balloons().empty(); }));
  EXPECT_EQ(plat.tray.balloons()[0],
            (platform::headless::HeadlessTray::Balloon{"Game lock on",
                                                       "The mouse stays on this PC. Press Ctrl+Alt+G to unlock."}));
  {
    base::MutexLock lk(app->mu);
    EXPECT_TRUE(app->feed.events.empty());
  }

  // A left click opens the dashboard; a right click shows the menu, whose "Game lock" locks.
  plat.ui.post(platform::wmTrayIcon, 1, kWmLButtonUp);
  ASSERT_TRUE(testkit::waitUntil([&] { return !plat.ui.opened().empty(); }));
  EXPECT_EQ(plat.ui.opened().back(), "http://127.0.0.1:23951/");
  plat.tray.chooseNext(platform::kMenuGameLock);
  plat.ui.post(platform::wmTrayIcon, 1, kWmRButtonUp);
  ASSERT_TRUE(testkit::waitUntil([&] {
    base::MutexLock lk(app->mu);
    return app->control.gameLock;
  }));
  ASSERT_EQ(plat.tray.menus().size(), 1u);
  EXPECT_EQ(plat.tray.menus()[0], platform::trayMenu({}));
  // The next menu says so and shows the check.
  plat.ui.post(platform::wmTrayIcon, 1, kWmRButtonUp);
  ASSERT_TRUE(testkit::waitUntil([&] { return plat.tray.menus().size() == 2; }));
  EXPECT_EQ(plat.tray.menus()[1][0].text, "Game lock is on");
  EXPECT_TRUE(plat.tray.menus()[1][4].checked);

  // The shell restarts: the icon comes back.
  plat.ui.restartShell();
  ASSERT_TRUE(testkit::waitUntil([&] { return plat.tray.adds() == 2; }));
  EXPECT_TRUE(plat.tray.present());

  // "Quit" ends the engine, which removes its icon.
  plat.tray.chooseNext(platform::kMenuQuit);
  plat.ui.post(platform::wmTrayIcon, 1, kWmRButtonUp);
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_FALSE(plat.tray.present());
}

TEST(Engine, AgentShowsNoIconEvenAfterTheShellRestarts) {
  TempDir dir;
  platform::headless::HeadlessPlatform plat;
  EngineRun run("127.0.5.8", dir, plat);
  run.opts.role = Role::Agent;
  run.opts.desktop = "Default";
  run.start();
  App* app = run.app();
  ASSERT_NE(app, nullptr);
  EXPECT_NE(plat.ui.trayWindow(), 0u) << "the mailbox exists all the same";
  plat.ui.restartShell();
  std::promise<void> seen;
  plat.ui.postTask([&] { seen.set_value(); });  // runs after the shell's message
  ASSERT_EQ(seen.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(plat.tray.adds(), 0);
  app->requestQuit();
  EXPECT_EQ(run.exitCode(), 0);
}

TEST(Engine, SecondEngineOpensTheFirstOnesDashboardAndEndsWithZero) {
  TempDir dir;
  platform::headless::HeadlessPlatform p1, p2;
  EngineRun first(loopback(2), dir, p1);
  first.start();
  App* app = first.app();
  ASSERT_NE(app, nullptr);
  // The first engine controls another PC: its cursors are hidden. The second start must leave
  // them so (the cursors are the session's, shared by both processes).
  app->cursorState->hide();
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "cursors-hidden"));
  EngineRun second(loopback(2), dir, p2);
  second.start();
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(p2.ui.opened(), std::vector<std::string>{"http://127.0.0.1:23951/"});
  // Natively, where no window opens, the terminal is told.
  EXPECT_EQ(p2.ui.said(), std::vector<std::string>{"Tarnlink is already running: http://127.0.0.1:23951/"});
  EXPECT_EQ(p2.cursors.calls(), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cursors-hidden"));
  EXPECT_TRUE(p1.cursors.blank());
  app->requestQuit();
  EXPECT_EQ(first.exitCode(), 0);
}

TEST(Engine, PortInUseEndsWithTwoAndSaysSo) {
  auto other = net::listen(loopback(3), kPort);
  ASSERT_TRUE(other.has_value());
  for (bool agent : {false, true}) {
    SCOPED_TRACE(agent ? "agent" : "per-user");
    TempDir dir;
    platform::headless::HeadlessPlatform plat;
    EngineRun run(loopback(3), dir, plat);
    run.opts.role = agent ? Role::Agent : Role::User;
    run.opts.desktop = "Default";
    run.opts.platform = &plat.platform;
    // An agent waits for the port: 32 attempts half a second apart.
    run.start();
    EXPECT_EQ(run.exitCode(), 2);
    auto boxes = plat.ui.boxes();
    if (agent) {
      EXPECT_TRUE(boxes.empty());
      continue;
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Tarnlink");
    EXPECT_EQ(boxes[0].flags, 16u);
    EXPECT_TRUE(boxes[0].text.starts_with(
        "Tarnlink could not start because port 23951 is already in use by another program.\n\nIf you have another "
        "copy running, close it first. Otherwise edit \"port\" in:\n" +
        dir.str() + "/config.json\n\n("))
        << boxes[0].text;
  }
}

TEST(Engine, AListenAddressThatCannotBeUsedIsReportedAsItIs) {
  TempDir dir;
  platform::headless::HeadlessPlatform plat;
  EngineRun run("999.1.1.1", dir, plat);
  run.start();
  EXPECT_EQ(run.exitCode(), 2);
  auto boxes = plat.ui.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].flags, 16u);
  EXPECT_EQ(boxes[0].text,
            "Tarnlink could not start because it cannot listen on 999.1.1.1 port 23951.\n\nCheck the address given with "
            "--listen.\n\n(listen tcp 999.1.1.1:23951: not an IP address: 999.1.1.1)");
}

// A data folder where nothing can be written: the user is told why, and the engine ends with a
// code of its own instead of taking the failed lock for another engine.
TEST(Engine, DataFolderThatCannotBeWrittenSaysSoAndEndsWithThree) {
  TempDir root;
  { std::ofstream(root.path() / "file") << "x"; }
  struct Case {
    const char* name;
    std::string dir, reason;
  } cases[] = {
      {"a file where the folder should be", root.file("file"), "it is a file, not a folder"},
      {"a file where a parent folder should be", root.file("file") + "/Tarnlink", "Not a directory"},
  };
  for (const auto& tc : cases) {
    for (bool agent : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (agent ? ", agent" : ", per-user"));
      logger().reset();
      platform::headless::HeadlessPlatform plat;
      EngineOptions opts;
      opts.dataDir = tc.dir;
      opts.listenAddress = loopback(7);
      opts.background = true;
      opts.role = agent ? Role::Agent : Role::User;
      opts.platform = &plat.platform;
      EXPECT_EQ(runEngine(opts), 3);
      const std::string text = "Cannot write to " + tc.dir + ": " + tc.reason;
      auto boxes = plat.ui.boxes();
      if (agent) {
        EXPECT_TRUE(boxes.empty());
        auto lines = recentLogs(10);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(text); }));
      } else {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].title, "Tarnlink");
        EXPECT_EQ(boxes[0].flags, 16u);
        EXPECT_EQ(boxes[0].text, text);
      }
      EXPECT_EQ(plat.ui.opened(), std::vector<std::string>{});
      EXPECT_TRUE(net::listen(loopback(7), kPort).has_value()) << "the port was never taken";
    }
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(root.path() / "file"));
}

// A settings file that the engine could not use as it stood (here two values of a wrong type; a
// syntax error gives new settings and with them the default port, which this machine may have
// taken): the balloon and the state say what was replaced.
TEST(Engine, DamagedSettingsFileIsAnnouncedInABalloonAndTheState) {
  TempDir dir;
  platform::headless::HeadlessPlatform plat;
  EngineRun run(loopback(8), dir, plat);
  std::ofstream(dir.path() / "config.json", std::ios::trunc)
      << "{\"machineName\": \"A\", \"port\": 23951, \"hideCursor\": \"no\", \"layout\": \"A\"}";
  run.start();
  App* app = run.app();
  ASSERT_NE(app, nullptr);
  const std::string notice =
      "Some values in your settings file could not be used (cannot use string as a flag for \"hideCursor\"; cannot use "
      "string as a list for \"layout\"). Tarnlink uses the defaults for them; the file is kept as config.json.bad.";
  ASSERT_TRUE(testkit::waitUntil([&] { return !plat.tray.balloons().empty(); }));
  EXPECT_EQ(plat.tray.balloons().back(), (platform::headless::HeadlessTray::Balloon{"Tarnlink settings", notice}));
  {
    base::MutexLock lk(app->mu);
    EXPECT_EQ(app->settingsNotice, notice);
    EXPECT_TRUE(app->cfg.HideCursor);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "config.json.bad"));
  app->requestQuit();
  EXPECT_EQ(run.exitCode(), 0);
}

TEST(Engine, StartRepairsCursorsLeftBlankAndRunsOnWithoutHooks) {
  TempDir dir;
  { std::ofstream(dir.path() / "cursors-hidden") << "1"; }
  platform::headless::HeadlessPlatform plat;
  plat.input.failHooks("hook refused");
  EngineRun run(loopback(4), dir, plat);
  run.start();
  App* app = run.app();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(plat.cursors.calls(), std::vector<std::string>{"reload"});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cursors-hidden"));
  auto boxes = plat.ui.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Could not start mouse/keyboard capture: hook refused");
  app->requestQuit();
  EXPECT_EQ(run.exitCode(), 0);
}

// The native program runs until SIGTERM and then shuts down like on a quit from the tray.
TEST(EngineProgram, NativeNodeEndsCleanlyOnSigterm) {
  std::string exe = testkit::programFile().string();
  ASSERT_TRUE(std::filesystem::exists(exe)) << "no program at " << exe << " (the test target builds it)";
  TempDir dir;
  config::Config c = testConfig("NODE", {{"NODE", {1, 1}}});
  c.Port = kPort;
  platform::headless::HeadlessFiles settingsFiles;
  ASSERT_TRUE(config::saveConfig(settingsFiles, c, dir.str() + "/config.json").ok());
  std::string out = dir.str() + "/out.txt";
  const std::string listenAt = loopback(6);  // this process's, also in the child
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(exe.c_str(), exe.c_str(), "--portable", "--background", "--bogus", "--listen", listenAt.c_str(),
            "--data-dir", dir.str().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up when its port is taken.
  EXPECT_TRUE(testkit::waitUntil([&] { return !net::listen(listenAt, kPort).has_value(); }, 30s, 50ms));
  ::kill(pid, SIGTERM);
  int status = 0;
  testkit::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s, 50ms);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream f(dir.path() / "tarnlink.log");
  std::string log((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(log.find("Tarnlink 2.1.5 starting as NODE"), std::string::npos) << log;
  EXPECT_NE(log.find("Shutting down"), std::string::npos) << log;
  // An unknown flag is named once, and the engine runs all the same; the terminal shows where the
  // dashboard is.
  EXPECT_NE(log.find("Ignoring unknown option \"--bogus\" (--help lists the options)"), std::string::npos) << log;
  std::ifstream o(out);
  std::string printed((std::istreambuf_iterator<char>(o)), {});
  EXPECT_NE(printed.find("Dashboard: http://127.0.0.1:23951/ (Ctrl+C stops it)\n"), std::string::npos) << printed;
}

// --version and --help answer on standard output and start no engine.
TEST(EngineProgram, VersionAndHelpStartNoEngine) {
  std::string exe = testkit::programFile().string();
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  for (const char* flag : {"--version", "--help"}) {
    SCOPED_TRACE(flag);
    TempDir dir;
    // An engine started by mistake would run until stopped: at most 30 s.
    std::string cmd = "timeout 30 " + exe + " " + flag + " --portable --background --data-dir " + dir.str() + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string printed;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) printed.append(buf, n);
    int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (std::string(flag) == "--version") {
      EXPECT_EQ(printed, std::string(kAppName) + " " + kVersion + "\n");
    } else {
      EXPECT_TRUE(printed.starts_with(std::string(kAppName) + " " + kVersion + ": ")) << printed;
      for (const char* option : {"--portable", "--background", "--listen ADDRESS", "--data-dir FOLDER", "--send PC PATH",
                                 "--help", "--version"})
        EXPECT_NE(printed.find("\n  " + std::string(option) + " "), std::string::npos) << option;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "an engine started";
  }
}

TEST(EngineText, ListenFailedMessage) {
  const std::string path = "C:\\Users\\u\\AppData\\Roaming\\Tarnlink\\config.json";
  const Error inUse = net::ErrAddrInUse.wrap("listen tcp :12950");
  EXPECT_EQ(app::listenFailedMessage(12950, "", inUse, path), portInUseMessage(12950, inUse, path));
  EXPECT_EQ(app::listenFailedMessage(12950, "10.0.0.9", inUse, path), portInUseMessage(12950, inUse, path));
  EXPECT_EQ(app::listenFailedMessage(12950, "10.0.0.9", Error("listen tcp 10.0.0.9:12950: cannot assign requested address"), path),
            "Tarnlink could not start because it cannot listen on 10.0.0.9 port 12950.\n\nCheck the address given with "
            "--listen.\n\n(listen tcp 10.0.0.9:12950: cannot assign requested address)");
  EXPECT_EQ(app::listenFailedMessage(80, "", Error("listen tcp :80: permission denied"), path),
            "Tarnlink could not start because it cannot listen on port 80.\n\nTo use another port, edit \"port\" in:\n" +
                path + "\n(use the same port on all your PCs)\n\n(listen tcp :80: permission denied)");
}

TEST(EngineText, PortInUseMessage) {
  EXPECT_EQ(portInUseMessage(12950, Error("bind: address in use"), "C:\\Users\\u\\AppData\\Roaming\\Tarnlink\\config.json"),
            "Tarnlink could not start because port 12950 is already in use by another program.\n\n"
            "If you have another copy running, close it first. Otherwise edit \"port\" in:\n"
            "C:\\Users\\u\\AppData\\Roaming\\Tarnlink\\config.json\n\n(bind: address in use)");
}

}  // namespace
}  // namespace tarnlink::engine::testing
