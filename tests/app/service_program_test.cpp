// The native "tarnlink --service" for real: it keeps one "--agent" child, replaces it by the
// supervisor's rules, and stops it through the stop event when it is asked to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "common/program_file.hpp"
#include "common/tempdir.hpp"
#include "common/wait.hpp"
#include "config/config.hpp"
#include "platform/headless/agents_headless.hpp"
#include "platform/headless/service_headless.hpp"
#include "platform/httpclient.hpp"
#include "platform/service.hpp"
#include "platform/headless/files_headless.hpp"

extern char** environ;

namespace tarnlink::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 23971;

// The processes whose parent is `parent` and that have not ended.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testkit::readFile(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == parent && state != 'Z' && state != 'X') out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

std::vector<std::string> cmdlineOf(pid_t pid) {
  std::string raw = testkit::readFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::vector<std::string> out;
  size_t i = 0;
  while (i < raw.size()) {
    size_t j = raw.find('\0', i);
    if (j == std::string::npos) j = raw.size();
    out.push_back(raw.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Ends a service host that still runs, and its agents: stopped first so that it starts no
// agent meanwhile, then its agents (once it has gone they are no longer its children), then it.
void endHost(pid_t host) {
  ::kill(host, SIGSTOP);
  for (pid_t a : childrenOf(host)) ::kill(a, SIGKILL);
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
}

// A host started by the test itself, ended at the end of the scope unless it was reaped.
struct HostGuard {
  ~HostGuard() {
    if (pid > 0 && !reaped) endHost(pid);
  }
  pid_t pid = -1;
  bool reaped = false;
};

// One native service with its machine data folder in a folder of its own.
struct Service {
  Service() {
    exe = testkit::programFile().string();
    folder = (data.path() / "Tarnlink").string();
    fs::create_directories(folder);
    config::Config c = config::defaultConfig();
    c.MachineName = "SVC";
    c.Layout = {"SVC"};
    c.Port = kPort;
    config::normalize(c);
    id = c.ID;
    platform::headless::HeadlessFiles settingsFiles;
    EXPECT_TRUE(config::saveConfig(settingsFiles, c, folder + "/config.json").ok());
  }
  ~Service() {
    if (pid > 0 && !ended) endHost(pid);
  }
  // Starts "<exe> --service" with this folder as its machine data folder; its output goes to
  // `outName` in the data folder.
  pid_t spawn(const std::string& outName = "out.txt") const {
    // Everything the child uses is made before the fork: this process has other threads, and a
    // forked child of such a process may only make async-signal-safe calls.
    const std::string out = data.str() + "/" + outName;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 12) != "ProgramData=") env.emplace_back(*e);
    env.push_back("ProgramData=" + data.str());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--service"), nullptr};
    pid_t child = ::fork();
    if (child == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
    return child;
  }
  void start() {
    pid = spawn();
    ASSERT_GE(pid, 0);
  }
  uint32_t state() const { return sys::headless::HeadlessServiceControl(folder).serviceState(); }
  // The one agent child, once there is exactly one (0 if not within the limit).
  pid_t agent(pid_t other = 0) const {
    pid_t found = 0;
    testkit::waitUntil(
        [&] {
          auto c = childrenOf(pid);
          found = c.size() == 1 && c[0] != other ? c[0] : 0;
          return found != 0;
        },
        20s);
    return found;
  }
  bool answersPing() const {
    platform::HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(kPort) + "/__tarnlink/ping";
    r.timeout = 2s;
    auto a = platform::httpRequest(r);
    return a && a->status == 200 && a->body == "tarnlink:" + id;
  }
  std::string log() const { return testkit::readFile(fs::path(folder) / "tarnlink.log"); }
  int wait() {
    int status = 0;
    testkit::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    ended = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testkit::TempDir data{"tl-service"};
  std::string exe, folder, id;
  pid_t pid = -1;
  bool ended = false;
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
  return n;
}

TEST(ServiceProgram, KeepsOneAgentReplacesItByTheRulesAndStopsIt) {
  Service s;
  ASSERT_TRUE(fs::exists(s.exe)) << "no program at " << s.exe << " (the test target builds it)";
  s.start();

  // Running, with one agent on Default that answers on the port.
  ASSERT_TRUE(testkit::waitUntil([&] { return s.state() == sys::kServiceRunning; }, 20s));
  pid_t a1 = s.agent();
  ASSERT_NE(a1, 0);
  EXPECT_EQ(cmdlineOf(a1), (std::vector<std::string>{s.exe, "--agent", "--desktop", "Default"}));
  ASSERT_TRUE(testkit::waitUntil([&] { return s.answersPing(); }, 20s));

  // A second service host for the same folder ends at once and leaves the first one alone.
  HostGuard second{s.spawn("second.txt")};
  ASSERT_GT(second.pid, 0);
  int status = -1;
  second.reaped = testkit::waitUntil([&] { return ::waitpid(second.pid, &status, WNOHANG) == second.pid; }, 20s);
  ASSERT_TRUE(second.reaped);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(count(s.log(), "The service is already running; this service host ends"), 1u) << s.log();
  EXPECT_EQ(s.state(), sys::kServiceRunning);
  EXPECT_EQ(childrenOf(s.pid), std::vector<pid_t>{a1});
  EXPECT_NE(testkit::readFile(fs::path(s.folder) / "service.state").find(" " + std::to_string(s.pid) + " "),
            std::string::npos);
  EXPECT_TRUE(s.answersPing());

  // Killed by a signal: a failure, replaced after the back-off of 1 s.
  auto killedAt = Clock::now();
  ::kill(a1, SIGKILL);
  pid_t a2 = s.agent(a1);
  ASSERT_NE(a2, 0);
  EXPECT_GE(Clock::now() - killedAt, 1s);
  EXPECT_TRUE(testkit::waitUntil([&] { return s.answersPing(); }, 20s));
  EXPECT_EQ(count(s.log(), "Agent exited with code 137"), 1u) << s.log();

  // The input desktop turns to Winlogon: the agent ends with 31 and the next runs there.
  std::ofstream(platform::headless::inputDesktopFile(s.folder)) << "Winlogon\n";
  pid_t a3 = s.agent(a2);
  ASSERT_NE(a3, 0);
  EXPECT_EQ(cmdlineOf(a3), (std::vector<std::string>{s.exe, "--agent", "--desktop", "Winlogon"}));
  EXPECT_TRUE(testkit::waitUntil([&] { return s.answersPing(); }, 20s));
  EXPECT_NE(s.log().find("Input desktop is now Winlogon; restarting there"), std::string::npos);

  // A clean exit (SIGTERM to the agent ends its engine with 0): replaced at once, not a failure.
  ::kill(a3, SIGTERM);
  pid_t a4 = s.agent(a3);
  ASSERT_NE(a4, 0);
  EXPECT_EQ(cmdlineOf(a4).back(), "Winlogon");  // same desktop
  EXPECT_EQ(count(s.log(), "Agent exited with code"), 1u);

  // SIGTERM to the service: the agent is asked through the stop event and ends, then the service.
  ASSERT_TRUE(testkit::waitUntil([&] { return s.answersPing(); }, 20s));
  ::kill(s.pid, SIGTERM);
  EXPECT_EQ(s.wait(), 0);
  EXPECT_NE(::kill(a4, 0), 0);  // ended and reaped by the service before it ended
  const std::string log = s.log();
  EXPECT_NE(log.find("Service asked the agent to stop"), std::string::npos) << log;
  EXPECT_NE(log.find("Service stopped"), std::string::npos) << log;
  EXPECT_EQ(s.state(), sys::kServiceStopped);
  EXPECT_EQ(count(log, "Service 2.1.5 starting"), 2u);  // the first host's and the second's
}

}  // namespace
}  // namespace tarnlink::app
