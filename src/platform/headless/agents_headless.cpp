#include "platform/headless/agents_headless.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "platform/headless/service_headless.hpp"
#include "platform/os.hpp"
#include "platform/service.hpp"
#include "platform/system.hpp"
#include "platform/system_detail.hpp"

extern char** environ;

namespace tarnlink::platform::headless {

namespace {

using namespace std::chrono_literals;

// The stop event and the input desktop are a few bytes; a reader must never block on them.
constexpr size_t kAgentFileLimit = 256;

bool stopSignalled(const std::string& file) {
  auto t = sys::headless::readStateFile(file, kAgentFileLimit);
  return t && trim(*t) == "1";
}

class FileStopEvent final : public StopEvent {
 public:
  explicit FileStopEvent(std::string file) : file_(std::move(file)) {}
  bool wait(std::chrono::milliseconds timeout) override {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (stopSignalled(file_)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(20ms, end - std::chrono::steady_clock::now()));
    }
  }

 private:
  std::string file_;
};

class ChildAgent final : public AgentProcess {
 public:
  explicit ChildAgent(pid_t pid) : pid_(pid) {}
  ~ChildAgent() override {
    if (!code_) {  // never left running behind an agent handle that is gone
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }
  std::optional<uint32_t> exitCode() override {
    reap(false);
    return code_;
  }
  bool waitExit(std::chrono::milliseconds timeout) override {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  void terminate(uint32_t code) override {
    if (code_) return;
    ::kill(pid_, SIGKILL);
    reap(true);
    code_ = code;
  }

 private:
  // True once the child has ended (its code recorded); a signal counts as 128 + its number.
  bool reap(bool block) {
    if (code_) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    if (WIFEXITED(status))
      code_ = uint32_t(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
      code_ = uint32_t(128 + WTERMSIG(status));
    else
      code_ = 1;
    return true;
  }
  pid_t pid_;
  std::optional<uint32_t> code_;
};

class ChildAgentLauncher final : public AgentLauncher {
 public:
  ChildAgentLauncher(std::string program, std::string folder) : program_(std::move(program)), folder_(std::move(folder)) {}

  uint32_t consoleSession() override { return sys::detail::systemServiceControl().consoleSession(); }
  Error createStopEvent() override {
    if (Error e = os::makePrivateDirs(folder_); e.failed()) return e;
    return os::writePrivateFile(stopEventFile(folder_), "0\n");
  }
  void setStopEvent(bool signalled) override {
    if (Error e = os::writePrivateFile(stopEventFile(folder_), signalled ? "1\n" : "0\n"); e.failed())
      logf("Could not set the agent's stop event: {}", e.text());
  }

  Result<std::unique_ptr<AgentProcess>> launchAgent(uint32_t, const std::string& desktop) override {
    std::vector<std::string> args = {program_, "--agent", "--desktop", desktop};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string dir = sys::folderOf(program_);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(Error(program_ + ": cannot start: " + std::strerror(rc)));
    return std::unique_ptr<AgentProcess>(new ChildAgent(pid));
  }

 private:
  std::string program_, folder_;
};

// ---- the native service host ----------------------------------------------------------------------

std::atomic<int> gSignalPipe{-1};

void onTerminate(int) {
  int fd = gSignalPipe.load();
  if (fd >= 0) {
    char c = 1;
    ssize_t w = ::write(fd, &c, 1);
    (void)w;
  }
}

class HeadlessServiceHost final : public ServiceHostSystem {
 public:
  HeadlessServiceHost(std::string folder, ServiceControlFn control) : folder_(std::move(folder)), control_(std::move(control)) {}
  ~HeadlessServiceHost() override {
    if (watcher_.joinable()) {
      char c = 0;  // wakes the watcher to end
      ssize_t w = ::write(pipe_[1], &c, 1);
      (void)w;
      watcher_.join();
    }
    if (pipe_[0] >= 0) {
      gSignalPipe.store(-1);
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGINT, SIG_DFL);
      ::close(pipe_[0]);
      ::close(pipe_[1]);
    }
  }

  // SIGTERM and SIGINT become the stop control, handed over by a thread of our own (a signal
  // handler may do nothing but write to the pipe).
  void registerHandler() override {
    if (pipe_[0] >= 0 || pipe2(pipe_, O_CLOEXEC) != 0) return;
    gSignalPipe.store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = onTerminate;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    watcher_ = std::thread([this] {
      for (;;) {
        char c = 0;
        ssize_t n = ::read(pipe_[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == 0) return;
        control_(1 /* stop */, *this);
      }
    });
  }
  void setStatus(const ServiceStatus& s) override {
    base::MutexLock lk(mu_);  // the stop control reports from the watcher's thread
    if (Error e = sys::headless::writeServiceState(folder_, s.state, long(::getpid()), os::programFilePath());
        e.failed())
      logf("Could not record the service state: {}", e.text());
  }
  void runTool(const std::string& program, const std::vector<std::string>& args) override {
    (void)sys::detail::systemTools().run(program, args);
  }

 private:
  std::string folder_;
  ServiceControlFn control_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
  base::Mutex mu_;
};

}  // namespace

std::string stopEventFile(const std::string& folder) { return joinPath({folder, "agent-stop"}); }
std::string inputDesktopFile(const std::string& folder) { return joinPath({folder, "input-desktop"}); }

std::string HeadlessAgentSide::inputDesktopName() {
  {
    base::MutexLock lk(mu_);
    ++reads_;
    if (name_) return *name_;
  }
  auto t = sys::headless::readStateFile(inputDesktopFile(folder_), kAgentFileLimit);
  if (!t) return t.error().is(ErrNotExist) ? std::string(kDesktopDefault) : std::string();
  return std::string(trim(*t));
}

std::unique_ptr<StopEvent> HeadlessAgentSide::openStopEvent() {
  const std::string f = stopEventFile(folder_);
  if (!sys::headless::readStateFile(f, kAgentFileLimit)) return nullptr;  // no service host made one
  return std::make_unique<FileStopEvent>(f);
}

int HeadlessAgentSide::reads() const {
  base::MutexLock lk(mu_);
  return reads_;
}

void HeadlessAgentSide::setInputDesktop(std::optional<std::string> name) {
  base::MutexLock lk(mu_);
  name_ = std::move(name);
}

}  // namespace tarnlink::platform::headless

namespace tarnlink::platform {

Error runServiceDispatcher(const ServiceMainFn& serviceMain, const ServiceControlFn& control) {
  const std::string folder = sys::headless::serviceStateFolder();
  auto lock = sys::headless::lockServiceHost(folder);  // held until the host has stopped
  if (!lock) return lock.error();
  headless::HeadlessServiceHost host(folder, control);
  serviceMain(host);
  return {};
}

std::unique_ptr<AgentLauncher> makeAgentLauncher(const std::string& program) {
  return std::make_unique<headless::ChildAgentLauncher>(program, sys::headless::serviceStateFolder());
}

}  // namespace tarnlink::platform
