#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "common/tempdir.hpp"
#include "common/wait.hpp"
#include "platform/headless/service_headless.hpp"
#include "platform/hostile_args.hpp"
#include "platform/os.hpp"
#include "platform/service.hpp"
#include "platform/system.hpp"
#include "platform/winargv.hpp"

extern char** environ;

namespace tarnlink::sys {
namespace {

using namespace std::chrono_literals;

// A service whose state is scripted per query, on a clock that only moves when the code sleeps.
class ScriptedService : public ServiceControl {
 public:
  explicit ScriptedService(std::vector<uint32_t> states) : states_(std::move(states)) {}
  uint32_t serviceState() override {
    ++queries;
    queryTimes.push_back(clock_);
    if (states_.empty()) return kServiceNone;
    uint32_t s = states_.front();
    if (states_.size() > 1) states_.erase(states_.begin());
    return s;
  }
  void startService() override {
    ++starts;
    startedBeforeQuery = queries == 0;
  }
  uint32_t currentSession() override { return 1; }
  uint32_t consoleSession() override { return 1; }
  bool launchInUserSession(const std::string& a, const std::string& c, const std::string& w) override {
    launched.push_back({a, c, w});
    return true;
  }
  void sleepFor(std::chrono::milliseconds d) override { clock_ += d; }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::time_point(clock_); }

  int queries = 0, starts = 0;
  bool startedBeforeQuery = false;
  std::vector<std::chrono::milliseconds> queryTimes;
  std::vector<std::vector<std::string>> launched;

 private:
  std::vector<uint32_t> states_;
  std::chrono::milliseconds clock_{0};
};

TEST(WaitServiceState, QueriesFirstThenEvery300msUntilTheDeadline) {
  struct Case {
    const char* name;
    std::vector<uint32_t> states;  // the last one repeats
    std::chrono::milliseconds timeout;
    bool result;
    int queries;
  } cases[] = {
      {"already there, no pause", {kServiceRunning}, 15000ms, true, 1},
      {"zero timeout still asks once", {kServiceRunning}, 0ms, true, 1},
      {"zero timeout, other state", {kServiceStopped}, 0ms, false, 1},
      {"reached on the third query", {kServiceStartPending, kServiceStartPending, kServiceRunning}, 15000ms, true, 3},
      {"never: queries at 0, 300 .. 1200", {kServiceStopped}, 1000ms, false, 5},
      {"not installed", {kServiceNone}, 600ms, false, 3},
  };
  for (const auto& c : cases) {
    ScriptedService sc(c.states);
    EXPECT_EQ(waitServiceState(sc, kServiceRunning, c.timeout), c.result) << c.name;
    EXPECT_EQ(sc.queries, c.queries) << c.name;
    for (size_t i = 0; i < sc.queryTimes.size(); ++i) EXPECT_EQ(sc.queryTimes[i], 300ms * int(i)) << c.name;
  }
}

TEST(WaitServiceState, StartServiceNowAsksOnceThenWaits15s) {
  ScriptedService never({kServiceStopped});
  EXPECT_FALSE(startServiceNow(never));
  EXPECT_EQ(never.starts, 1);
  EXPECT_TRUE(never.startedBeforeQuery);
  ASSERT_FALSE(never.queryTimes.empty());
  EXPECT_GE(never.queryTimes.back(), 15000ms);
  EXPECT_LT(never.queryTimes.back(), 15300ms);

  ScriptedService soon({kServiceStartPending, kServiceRunning});
  EXPECT_TRUE(startServiceNow(soon));
  EXPECT_EQ(soon.queries, 2);
}

TEST(UserSession, ExplorerAndTrayHelperCommandLines) {
  const std::string ex = "C:\\Windows\\explorer.exe";
  struct Case {
    std::string folder;
    std::vector<std::string> files;
    std::string line;
  } cases[] = {
      {"C:\\Users\\ann\\Downloads\\Tarnlink", {}, "\"" + ex + "\" \"C:\\Users\\ann\\Downloads\\Tarnlink\""},
      {"C:\\D\\Tarnlink", {"C:\\D\\Tarnlink\\a b.txt"}, "\"" + ex + "\" /select,\"C:\\D\\Tarnlink\\a b.txt\""},
      {"C:\\D\\Tarnlink", {"C:\\D\\Tarnlink\\a", "C:\\D\\Tarnlink\\b"}, "\"" + ex + "\" \"C:\\D\\Tarnlink\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openFolderCommandLine(ex, c.folder, c.files), c.line);
    ScriptedService sc({});
    setenv("SystemRoot", "C:\\Windows", 1);
    openFolderInSession(sc, c.folder, c.files);
    ASSERT_EQ(sc.launched.size(), 1u);
    EXPECT_EQ(sc.launched[0], (std::vector<std::string>{ex, c.line, ""}));
  }

  setenv("SystemRoot", "D:\\Win", 1);
  EXPECT_EQ(explorerPath(), "D:\\Win\\explorer.exe");
  setenv("SystemRoot", "", 1);
  EXPECT_EQ(explorerPath(), "C:\\Windows\\explorer.exe");
  unsetenv("SystemRoot");
  EXPECT_EQ(explorerPath(), "C:\\Windows\\explorer.exe");

  struct Folder {
    std::string path, folder;
  } folders[] = {
      {"C:\\Program Files\\Tarnlink\\Tarnlink.exe", "C:\\Program Files\\Tarnlink"},
      {"/opt/tarnlink/tarnlink", "/opt/tarnlink"},
      {"C:\\a/b\\c", "C:\\a/b"},
      {"Tarnlink.exe", "."},
      {"\\x", ""},
  };
  for (const auto& f : folders) EXPECT_EQ(folderOf(f.path), f.folder) << f.path;

  ScriptedService sc({});
  ensureTrayHelper(sc, "C:\\Program Files\\Tarnlink\\Tarnlink.exe");
  ASSERT_EQ(sc.launched.size(), 1u);
  EXPECT_EQ(sc.launched[0], (std::vector<std::string>{"C:\\Program Files\\Tarnlink\\Tarnlink.exe",
                                                      "\"C:\\Program Files\\Tarnlink\\Tarnlink.exe\" --tray",
                                                      "C:\\Program Files\\Tarnlink"}));
}

TEST(CommandLine, SplitReadsWhatCommandLineWrote) {
  const std::string program = "C:\\Program Files\\Tarnlink\\Tarnlink.exe";
  for (const auto& arg : testing::hostileArgs()) {
    std::string line = commandLine(program, {"first", arg, "last"});
    EXPECT_EQ(splitCommandLine(line), (std::vector<std::string>{program, "first", arg, "last"})) << line;
  }
  // Lines written by hand, read as the test reference reads them.
  for (const char* line : {"\"C:\\x y\\explorer.exe\" /select,\"C:\\d\\a b.txt\"", "prog a\"\"b \"c\"\"d\" e\\\\\"f g\"",
                           "\"unterminated arg", "  lead", ""}) {
    EXPECT_EQ(splitCommandLine(line), testing::parseWindowsCommandLine(line)) << line;
  }
}

// ---- the native build's service state and user-session starts ----------------------------------

bool waitForFile(const std::filesystem::path& p) {
  return testkit::waitUntil([&] { return std::filesystem::exists(p) && std::filesystem::file_size(p) > 0; }, 10s, 20ms);
}

// A program that writes its working folder and arguments into `out` and ends.
std::string recorder(const testkit::TempDir& dir, const std::filesystem::path& out) {
  auto p = dir.path() / "rec.sh";
  std::ofstream(p) << "#!/bin/sh\n{ pwd; echo \"$@\"; } > '" << out.string() << ".tmp' && mv '" << out.string()
                   << ".tmp' '" << out.string() << "'\n";
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p.string();
}

// A copy of the stand-in host program in `dir` ("host"; its starts are logged to "host.log"), and
// one live process of it.
struct StubHost {
  explicit StubHost(const testkit::TempDir& dir) : program((dir.path() / "host").string()) {
    std::filesystem::copy_file(TL_SERVICE_STUB, program);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--hold"), nullptr};
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~StubHost() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Its program as the kernel names it, as a host records its own.
  std::string recorded() const { return os::resolvedPath(program); }
  std::string starts() const {
    return std::filesystem::exists(program + ".log") ? testkit::readFile(program + ".log") : "";
  }
  std::string program;
  pid_t pid = -1;
};

TEST(HeadlessService, StateFileReadsAsTheServiceState) {
  testkit::TempDir dir;
  headless::HeadlessServiceControl sc(dir.str());
  EXPECT_EQ(sc.serviceState(), kServiceNone);  // never installed
  StubHost host(dir);
  ASSERT_GT(host.pid, 0);

  // A child that has ended and been reaped: its pid names no process.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  int st = 0;
  waitpid(gone, &st, 0);

  const std::string self = os::programFilePath();
  struct Case {
    const char* name;
    uint32_t state;
    long pid;
    std::string program;
    uint32_t reads;
  } cases[] = {
      {"running host", kServiceRunning, long(host.pid), host.recorded(), kServiceRunning},
      {"stopping host", kServiceStopPending, long(host.pid), host.recorded(), kServiceStopPending},
      {"this process as its own host", kServiceRunning, long(getpid()), self, kServiceRunning},
      {"stopped", kServiceStopped, 0, host.recorded(), kServiceStopped},
      {"host died while running", kServiceRunning, long(gone), host.recorded(), kServiceStopped},
      {"host died while stopping", kServiceStopPending, long(gone), host.recorded(), kServiceStopped},
      // The host's pid reused by another program's process.
      {"another program runs as the pid", kServiceRunning, long(getpid()), host.recorded(), kServiceStopped},
      {"another program stops as the pid", kServiceStopPending, long(host.pid), self, kServiceStopped},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(headless::writeServiceState(dir.str(), c.state, c.pid, c.program).ok()) << c.name;
    EXPECT_EQ(sc.serviceState(), c.reads) << c.name;
  }
  std::ofstream(dir.path() / "service.state") << "garbage\n";
  EXPECT_EQ(sc.serviceState(), kServiceNone);
}

// A state file that is not a small regular file reads as no service, at once: reading a device
// would never end and opening a FIFO would wait for a writer.
TEST(HeadlessService, AStateFileThatIsNoSmallRegularFileReadsAsNone) {
  const std::string big = std::to_string(kServiceRunning) + " " + std::to_string(getpid()) + " " +
                          os::programFilePath() + std::string(1 << 20, ' ') + "\n";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"a link to /dev/zero", [](auto& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"a FIFO", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](auto& p) { std::filesystem::create_directory(p); }},
      {"a file of a MiB", [&](auto& p) { std::ofstream(p) << big; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const auto path = dir.path() / "service.state";
    c.make(path);
    auto answer = std::async(std::launch::async, [&] { return headless::HeadlessServiceControl(dir.str()).serviceState(); });
    const bool answered = answer.wait_for(10s) == std::future_status::ready;
    if (!answered) {  // a reader stuck in opening the FIFO: let it go
      int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(answer.get(), kServiceNone);
  }
}

TEST(HeadlessService, StartRunsTheRecordedProgramOnlyWhenStopped) {
  testkit::TempDir dir;
  StubHost host(dir);
  ASSERT_GT(host.pid, 0);
  headless::HeadlessServiceControl sc(dir.str());
  auto waitStarts = [&](int n) {
    return testkit::waitUntil(
        [&] {
          std::string s = host.starts();
          return std::count(s.begin(), s.end(), '\n') >= n;
        },
        10s, 20ms);
  };

  // Each start that must do nothing is followed by one that must start the host: that start's
  // line is the barrier after which a wrong earlier start would already show as an extra line.
  // The running and stopping states name the live stand-in host.
  struct Step {
    uint32_t state;
    long pid;
    std::string program;
    bool starts;
  } steps[] = {
      {kServiceRunning, long(host.pid), host.recorded(), false},
      {kServiceStopped, 0, host.recorded(), true},
      {kServiceStopPending, long(host.pid), host.recorded(), false},
      {kServiceStopped, 0, host.recorded() + ".missing", false},  // a program that is gone: nothing, no crash
      {kServiceStopped, 0, host.recorded(), true},
  };
  int expected = 0;
  for (const auto& s : steps) {
    ASSERT_TRUE(headless::writeServiceState(dir.str(), s.state, s.pid, s.program).ok());
    sc.startService();
    if (s.starts) {
      ASSERT_TRUE(waitStarts(++expected));
    }
  }
  EXPECT_EQ(host.starts(), "--service\n--service\n");
}

TEST(HeadlessService, LaunchInUserSessionStartsAsThisUserUnlessNobodyIsSignedIn) {
  testkit::TempDir dir;
  const auto out = dir.path() / "launched";
  const std::string prog = recorder(dir, out);
  const std::string work = (dir.path() / "work dir").string();
  std::filesystem::create_directories(work);
  headless::HeadlessServiceControl sc(dir.str());

  sc.setSignedIn(false);
  EXPECT_FALSE(sc.launchInUserSession(prog, "\"" + prog + "\" --tray", work));
  EXPECT_FALSE(sc.launchInUserSession(prog + ".missing", "x --tray", ""));  // signed out: no start at all
  sc.setSignedIn(true);
  EXPECT_FALSE(sc.launchInUserSession(prog + ".missing", "x --tray", ""));
  EXPECT_TRUE(sc.launchInUserSession(prog, "\"" + prog + "\" --tray \"a b\"", work));
  ASSERT_TRUE(waitForFile(out));
  EXPECT_EQ(testkit::readFile(out), std::filesystem::canonical(work).string() + "\n--tray a b\n");

  auto l = sc.launches();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_FALSE(l[0].started);
  EXPECT_EQ(l[0].workDir, work);
  EXPECT_FALSE(l[2].started);
  EXPECT_TRUE(l[3].started);
}

}  // namespace
}  // namespace tarnlink::sys
