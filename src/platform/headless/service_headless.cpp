#include "platform/headless/service_headless.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "base/path.hpp"
#include "platform/os.hpp"
#include "platform/system.hpp"
#include "platform/system_detail.hpp"

extern char** environ;

namespace tarnlink::sys::headless {

namespace {

struct StateLine {
  uint32_t state = kServiceNone;
  long pid = 0;
  std::string program;
};

std::optional<StateLine> readState(const std::string& folder) {
  auto text = os::readFile(joinPath({folder, "service.state"}));
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  StateLine s;
  if (!(in >> s.state >> s.pid)) return std::nullopt;
  in >> std::ws;
  std::getline(in, s.program);
  return s;
}

// Starts `program` (a path, never looked up) in `dir` with its own session and no standard streams,
// as a grandchild that nobody has to reap; reports a failed start.
Error spawnDetachedIn(const std::string& dir, const std::string& program, const std::vector<std::string>& args) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Error(program + ": cannot start: " + std::strerror(errno));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t middle = fork();
  if (middle < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return Error(program + ": cannot start: " + std::strerror(errno));
  }
  if (middle == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    if (rc != 0) {
      ssize_t w = ::write(p[1], &rc, sizeof rc);
      (void)w;
    }
    _exit(0);
  }
  ::close(p[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(p[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(p[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return Error(program + ": cannot start: " + std::strerror(err));
  return {};
}

bool alive(long pid) { return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }

}  // namespace

std::string serviceStateFolder() {
  // The same folder as the settings of the service and its agents.
  std::string pd = os::getEnv("ProgramData").value_or("");
  return pd.empty() ? std::string("/var/lib/tarnlink") : joinPath({pd, "Tarnlink"});
}

Error writeServiceState(const std::string& folder, uint32_t state, long pid, const std::string& program) {
  if (Error e = os::makePrivateDirs(folder)) return e;
  const std::string path = joinPath({folder, "service.state"});
  const std::string tmp = path + ".tmp";
  if (Error e = os::writePrivateFile(tmp, std::to_string(state) + " " + std::to_string(pid) + " " + program + "\n"))
    return e;
  return os::replaceFile(tmp, path);
}

HeadlessServiceControl::HeadlessServiceControl(std::string stateFolder) : folder_(std::move(stateFolder)) {}

uint32_t HeadlessServiceControl::serviceState() {
  auto s = readState(folder_);
  if (!s) return kServiceNone;
  // A host that died without saying so is stopped, whatever it wrote last.
  if (s->state != kServiceStopped && !alive(s->pid)) return kServiceStopped;
  return s->state;
}

void HeadlessServiceControl::startService() {
  auto s = readState(folder_);
  if (!s || s->program.empty() || serviceState() != kServiceStopped) return;
  if (Error e = detail::systemTools().startDetached(s->program, {"--service"}))
    logf("Could not start the service: {}", e.text());
}

uint32_t HeadlessServiceControl::consoleSession() {
  std::lock_guard lk(mu_);
  return console_;
}

bool HeadlessServiceControl::launchInUserSession(const std::string& application, const std::string& commandLine,
                                                 const std::string& workDir) {
  Launch l{application, commandLine, workDir, false};
  bool signedIn;
  {
    std::lock_guard lk(mu_);
    signedIn = signedIn_;
  }
  if (signedIn) {
    std::vector<std::string> argv = splitCommandLine(commandLine);
    std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
    l.started = !spawnDetachedIn(workDir, application, args);
  }
  std::lock_guard lk(mu_);
  launches_.push_back(l);
  return l.started;
}

void HeadlessServiceControl::sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
std::chrono::steady_clock::time_point HeadlessServiceControl::now() { return std::chrono::steady_clock::now(); }

std::vector<HeadlessServiceControl::Launch> HeadlessServiceControl::launches() const {
  std::lock_guard lk(mu_);
  return launches_;
}

void HeadlessServiceControl::setSignedIn(bool on) {
  std::lock_guard lk(mu_);
  signedIn_ = on;
}

void HeadlessServiceControl::setConsoleSession(uint32_t session) {
  std::lock_guard lk(mu_);
  console_ = session;
}

}  // namespace tarnlink::sys::headless

namespace tarnlink::sys {
ServiceControl& detail::systemServiceControl() {
  static headless::HeadlessServiceControl sc(headless::serviceStateFolder());
  return sc;
}
}  // namespace tarnlink::sys
