// The system wrappers of the native build: real child processes started from argument vectors (no
// shell), the process registry kept in memory (or a file), plain file copies. There is no elevation
// and there are no other Windows program instances here.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/system.hpp"
#include "platform/system_detail.hpp"

extern char** environ;

namespace tarnlink::sys {

namespace {

std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args) {
  Fd readEnd, writeEnd;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return detail::startFailed(program, std::strerror(errno));
  readEnd.fd = p[0];
  writeEnd.fd = p[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
  auto argv = argvOf(program, args);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return detail::startFailed(program, std::strerror(rc));
  writeEnd.reset();

  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return detail::finishRun(program, waitFor(pid), std::move(output));
}

Error startDetached(const std::string& program, const std::vector<std::string>& args) {
  // The tool runs as a grandchild so that nobody has to reap it; a close-on-exec pipe carries the
  // errno of a failed exec back, and closes silently when the exec worked.
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Error(program + ": cannot start: " + std::strerror(errno));
  Fd readEnd{p[0]}, writeEnd{p[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto argv = argvOf(program, args);

  pid_t middle = fork();
  if (middle < 0) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return Error(program + ": cannot start: " + std::strerror(errno));
  }
  if (middle == 0) {
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    if (rc != 0) {
      ssize_t w = ::write(writeEnd.fd, &rc, sizeof rc);
      (void)w;
    }
    _exit(0);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  writeEnd.reset();
  waitFor(middle);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(readEnd.fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) return Error(program + ": cannot start: " + std::strerror(err));
  return {};
}

Error startDetachedCommandLine(const std::string& program, const std::string&) {
  return Error(program + ": cannot start: no command-line interpreter of that kind here");
}

Error startProgram(const std::string& program, const std::vector<std::string>& args) {
  // There are no windows to show natively: the same as a detached tool.
  return startDetached(program, args);
}

OsVersion osVersion() {
  constexpr std::string_view key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  auto number = [&](std::string_view name) -> uint32_t {
    std::string text = regReadString(systemRegistry(), RegRoot::LocalMachine, key, name);
    uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9' || v > 0xffffffffULL / 10) return 0;
      v = v * 10 + uint64_t(c - '0');
    }
    return v > 0xffffffffULL ? 0 : uint32_t(v);
  };
  return OsVersion{number("CurrentMajorVersionNumber"), number("CurrentMinorVersionNumber"),
                   number("CurrentBuildNumber")};
}

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

int runElevated(const std::string&) { return -1; }
int runElevatedFile(const std::string&, const std::string&) { return -1; }

void killOtherInstances() {}

void notifyAssociationsChanged() {}

bool isUserAnAdmin() { return ::geteuid() == 0; }

namespace detail {

Error copyContents(const std::string& source, const std::string& destination) {
  Fd in, out;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return Error("open " + source + ": " + std::strerror(errno));
  out.fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out.fd < 0) return Error("open " + destination + ": " + std::strerror(errno));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("read " + source + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error("write " + destination + ": " + std::strerror(errno));
      }
      done += w;
    }
  }
  if (::fsync(out.fd) != 0) return Error("write " + destination + ": " + std::strerror(errno));
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return Error("write " + destination + ": " + std::strerror(errno));
  return {};
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace detail

namespace {
Registry& processRegistry() {
  static std::unique_ptr<Registry> reg = makeMemoryRegistry();
  return *reg;
}
}  // namespace

Registry& systemRegistry() { return processRegistry(); }

Error keepRegistryIn(const std::string& folder) { return detail::attachMemoryRegistry(processRegistry(), folder); }

}  // namespace tarnlink::sys
