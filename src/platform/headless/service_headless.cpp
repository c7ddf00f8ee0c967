#include "platform/headless/service_headless.hpp"
#include "base/thread_annotations.hpp"
#include "platform/headless/spawn_headless.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
#include "platform/agents.hpp"
#include "platform/headless/posix_file.hpp"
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
  auto text = readStateFile(joinPath({folder, "service.state"}), kStateFileLimit);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  StateLine s;
  if (!(in >> s.state >> s.pid)) return std::nullopt;
  in >> std::ws;
  std::getline(in, s.program);
  return s;
}

bool alive(long pid) { return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }

// The program file that process `pid` runs, as the kernel names it; its first argument when that
// is not ours to read (another user's process); "" when neither can be read.
std::string programOf(long pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char buf[4096];
  ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf);
  if (n > 0 && size_t(n) < sizeof buf) {
    std::string exe(buf, size_t(n));
    // A program file replaced by an update while it runs.
    constexpr std::string_view deleted = " (deleted)";
    if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    return exe;
  }
  auto cmdline = readStateFile(proc + "/cmdline", kStateFileLimit);
  if (!cmdline) return {};
  std::string first = cmdline->substr(0, cmdline->find('\0'));
  return first.starts_with('/') ? os::resolvedPath(first) : first;
}

// A live process that runs `program`: a pid of an ended host may since name another process.
bool hostAlive(long pid, const std::string& program) {
  if (!alive(pid)) return false;
  if (program.empty()) return true;  // nothing to compare with
  // A process this user may not look at (nor its arguments) is taken at its word.
  const std::string runs = programOf(pid);
  return runs.empty() || runs == program;
}

}  // namespace

Result<std::string> readStateFile(const std::string& path, size_t limit) {
  // Looked at before it is opened: opening a FIFO waits for a writer, a device may do anything.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(ErrNotExist);
    return fail("stat " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return fail(ErrNotExist);
    return fail("open " + path + ": " + std::strerror(errno));
  }
  // The same check on what was opened, in case the name was replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(path + ": not a regular file");
  }
  return os::readOpenFile(fd, path, limit);
}

Result<ServiceHostLock> lockServiceHost(const std::string& folder) {
  if (Error e = os::makePrivateDirs(folder); e.failed()) return std::unexpected(e);
  const std::string path = joinPath({folder, "service.lock"});
  // Close-on-exec: an agent must not keep the lock of a host that has ended.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::unexpected(platform::ErrServiceHostRunning);
    return fail("lock " + path + ": " + std::strerror(e));
  }
  return ServiceHostLock(fd);
}

ServiceHostLock::~ServiceHostLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string serviceStateFolder() {
  // The same folder as the settings of the service and its agents.
  std::string pd = os::getEnv("ProgramData").value_or("");
  return pd.empty() ? std::string("/var/lib/tarnlink") : joinPath({pd, "Tarnlink"});
}

Error writeServiceState(const std::string& folder, uint32_t state, long pid, const std::string& program) {
  if (Error e = os::makePrivateDirs(folder); e.failed()) return e;
  const std::string path = joinPath({folder, "service.state"});
  const std::string tmp = path + ".tmp";
  if (Error e = os::writePrivateFile(tmp, std::to_string(state) + " " + std::to_string(pid) + " " + program + "\n");
      e.failed())
    return e;
  return os::replaceFile(tmp, path);
}

HeadlessServiceControl::HeadlessServiceControl(std::string stateFolder) : folder_(std::move(stateFolder)) {}

uint32_t HeadlessServiceControl::serviceState() {
  auto s = readState(folder_);
  if (!s) return kServiceNone;
  // A host that died without saying so is stopped, whatever it wrote last.
  if (s->state != kServiceStopped && !hostAlive(s->pid, s->program)) return kServiceStopped;
  return s->state;
}

void HeadlessServiceControl::startService() {
  auto s = readState(folder_);
  if (!s || s->program.empty() || serviceState() != kServiceStopped) return;
  if (Error e = detail::systemTools().startDetached(s->program, {"--service"}); e.failed())
    logf("Could not start the service: {}", e.text());
}

uint32_t HeadlessServiceControl::consoleSession() {
  base::MutexLock lk(mu_);
  return console_;
}

bool HeadlessServiceControl::launchInUserSession(const std::string& application, const std::string& commandLine,
                                                 const std::string& workDir) {
  Launch l{application, commandLine, workDir, false};
  bool signedIn;
  {
    base::MutexLock lk(mu_);
    signedIn = signedIn_;
  }
  if (signedIn) {
    std::vector<std::string> argv = splitCommandLine(commandLine);
    std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
    l.started = startDetachedProcess(application, args, workDir, false).ok();
  }
  base::MutexLock lk(mu_);
  launches_.push_back(l);
  return l.started;
}

void HeadlessServiceControl::sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
std::chrono::steady_clock::time_point HeadlessServiceControl::now() { return std::chrono::steady_clock::now(); }

std::vector<HeadlessServiceControl::Launch> HeadlessServiceControl::launches() const {
  base::MutexLock lk(mu_);
  return launches_;
}

void HeadlessServiceControl::setSignedIn(bool on) {
  base::MutexLock lk(mu_);
  signedIn_ = on;
}

void HeadlessServiceControl::setConsoleSession(uint32_t session) {
  base::MutexLock lk(mu_);
  console_ = session;
}

}  // namespace tarnlink::sys::headless

namespace tarnlink::sys {
ServiceControl& detail::systemServiceControl() {
  static headless::HeadlessServiceControl sc(headless::serviceStateFolder());
  return sc;
}
}  // namespace tarnlink::sys
