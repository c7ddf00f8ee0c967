// The child tools and locations of the native build: real child processes started from argument
// vectors (no shell), plain file copies, the folder variables of the environment. There is no
// elevation and there are no other Windows program instances here.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/thread_annotations.hpp"
#include "platform/headless/spawn_headless.hpp"
#include "platform/headless/system_headless.hpp"
#include "base/path.hpp"
#include "platform/os.hpp"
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

RunResult runTool(const std::string& program, const std::vector<std::string>& args) {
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

Error startToolDetached(const std::string& program, const std::vector<std::string>& args) {
  return headless::startDetachedProcess(program, args, "", true);
}

class HeadlessChildTools final : public ChildTools {
 public:
  RunResult run(const std::string& program, const std::vector<std::string>& args) override {
    return runTool(program, args);
  }
  Error startDetached(const std::string& program, const std::vector<std::string>& args) override {
    return startToolDetached(program, args);
  }
  Error startDetachedCommandLine(const std::string& program, const std::string&) override {
    return Error(program + ": cannot start: no command-line interpreter of that kind here");
  }
  // There are no windows to show natively: the same as a detached tool.
  Error startProgram(const std::string& program, const std::vector<std::string>& args) override {
    return startToolDetached(program, args);
  }
  int runElevatedFile(const std::string&, const std::string&) override { return -1; }
  int runElevated(const std::string&) override { return -1; }
  void killOtherInstances() override {}
  Error copyFile(const std::string& source, const std::string& destination) override {
    return copyFileWithRetry(source, destination, 15, std::chrono::milliseconds(400));
  }
  void notifyAssociationsChanged() override {}
  bool isUserAnAdmin() override { return ::geteuid() == 0; }
};

}  // namespace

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

ChildTools& detail::systemTools() {
  static HeadlessChildTools tools;
  return tools;
}

namespace headless {

FolderVariables HeadlessLocations::folderVariables() {
  base::MutexLock lk(mu_);
  return vars_ ? *vars_ : folderVariablesFromEnvironment();
}

std::string HeadlessLocations::programFile() {
  base::MutexLock lk(mu_);
  return program_ ? *program_ : os::programFilePath();
}

std::string HeadlessLocations::machineDataDir() {
  std::string base = os::getEnv("ProgramData").value_or("");
  return base.empty() ? std::string("/var/lib/tarnlink") : joinPath({base, "Tarnlink"});
}

void HeadlessLocations::setFolderVariables(FolderVariables v) {
  base::MutexLock lk(mu_);
  vars_ = std::move(v);
}

void HeadlessLocations::setProgramFile(std::string path) {
  base::MutexLock lk(mu_);
  program_ = std::move(path);
}

DesktopOffers HeadlessLocations::desktopOffers() {
  base::MutexLock lk(mu_);
  return offers_;
}

void HeadlessLocations::setDesktopOffers(DesktopOffers o) {
  base::MutexLock lk(mu_);
  offers_ = o;
}

}  // namespace headless

}  // namespace tarnlink::sys
