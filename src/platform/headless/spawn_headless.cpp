#include "platform/headless/spawn_headless.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace tarnlink::sys::headless {

namespace {

using namespace std::chrono_literals;

// The middle process only forks and exits, and the grandchild only reaches exec: both are quick.
// The limits only keep a caller from hanging on a process that is stuck anyway.
constexpr auto kMiddleLimit = 5s;
constexpr int kExecLimitMs = 5000;

// The places `program` is tried at, in order.
std::vector<std::string> candidatesFor(const std::string& program, bool searchPath) {
  if (!searchPath || program.find('/') != std::string::npos) return {program};
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = path.find(':', i);
    std::string dir = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
    out.push_back(dir.empty() ? program : dir + "/" + program);  // an empty entry is the current folder
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// The grandchild: only async-signal-safe calls on memory prepared before the fork. Never returns.
[[noreturn]] void becomeProgram(int report, const char* const* paths, size_t count, char* const* argv,
                                char* const* envp, const char* dir) {
  auto fail = [report](int err) {
    ssize_t w = ::write(report, &err, sizeof err);
    (void)w;
    ::_exit(127);
  };
  ::setsid();
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) fail(errno);
  for (int fd = 0; fd < 3; ++fd)
    if (null != fd && ::dup2(null, fd) < 0) fail(errno);
  if (null > 2) ::close(null);
  if (dir && ::chdir(dir) != 0) fail(errno);
  // Like execvp: a missing entry tries the next; "permission denied" is kept as the answer
  // unless a later entry works; anything else ends the search.
  int err = ENOENT;
  bool denied = false;
  for (size_t i = 0; i < count; ++i) {
    ::execve(paths[i], argv, envp);
    if (errno == EACCES) {
      denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      err = errno;
      break;
    }
  }
  fail(denied && err == ENOENT ? EACCES : err);
  ::_exit(127);
}

Error cannotStart(const std::string& program, const std::string& why) {
  return Error(program + ": cannot start: " + why);
}

}  // namespace

Error startDetachedProcess(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                           bool searchPath) {
  // This process has other threads, so after fork() its children may call nothing that could
  // take a lock (no allocation, no stdio, no posix_spawn): every byte they use is made here.
  const std::vector<std::string> candidates = candidatesFor(program, searchPath);
  std::vector<const char*> paths;
  for (const auto& c : candidates) paths.push_back(c.c_str());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* const* envp = environ;
  const char* cdir = dir.empty() ? nullptr : dir.c_str();

  // The grandchild writes the errno of a failed start here; a successful exec closes it unread.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return cannotStart(program, std::strerror(errno));
  if (p[1] <= 2) {  // never under the standard streams that the grandchild replaces
    int moved = ::fcntl(p[1], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      int e = errno;
      ::close(p[0]);
      ::close(p[1]);
      return cannotStart(program, std::strerror(e));
    }
    ::close(p[1]);
    p[1] = moved;
  }

  const pid_t middle = ::fork();
  if (middle < 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return cannotStart(program, std::strerror(e));
  }
  if (middle == 0) {
    const pid_t child = ::fork();
    if (child == 0) becomeProgram(p[1], paths.data(), paths.size(), argv.data(), envp, cdir);
    if (child < 0) {
      int err = errno;
      ssize_t w = ::write(p[1], &err, sizeof err);
      (void)w;
    }
    ::_exit(0);
  }
  ::close(p[1]);

  // The middle process ends at once; a limit all the same, so no start can hang its caller.
  bool reaped = false;
  for (auto end = std::chrono::steady_clock::now() + kMiddleLimit; !reaped;) {
    pid_t r = ::waitpid(middle, nullptr, WNOHANG);
    if (r == middle || (r < 0 && errno != EINTR)) {
      reaped = true;
    } else if (std::chrono::steady_clock::now() >= end) {
      break;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  if (!reaped) {
    ::kill(middle, SIGKILL);
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(p[0]);
    return cannotStart(program, "the starting process did not finish");
  }

  int err = 0;
  ssize_t n = -1;
  pollfd pf{p[0], POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pf, 1, kExecLimitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready > 0) {
    do {
      n = ::read(p[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
  }
  ::close(p[0]);
  if (ready == 0) return cannotStart(program, "it did not start within 5 seconds");
  if (n == static_cast<ssize_t>(sizeof err)) return cannotStart(program, std::strerror(err));
  return {};
}

}  // namespace tarnlink::sys::headless
