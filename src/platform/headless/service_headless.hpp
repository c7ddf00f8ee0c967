// The service queries of the native build. There is no service control manager here: the native
// service host ("tarnlink --service") keeps its state in the file "service.state" of the machine
// data folder ($ProgramData/Tarnlink, else /var/lib/tarnlink), one line "<state> <pid> <program>".
// The file's presence is what "installed" means natively; a state of running or stop-pending whose
// process is gone reads as stopped. Programs "in the user's session" are started as this user,
// since a native node has one user and one session (1).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "platform/service.hpp"

namespace tarnlink::sys::headless {

// The service host's files, "service.state" and those of its agents, are small: what is larger is
// not one of them.
inline constexpr size_t kStateFileLimit = 8192;

// The content of a small state file: only a regular file (never a FIFO, a device or a folder,
// which could block or never end), at most `limit` bytes; ErrNotExist when there is none.
Result<std::string> readStateFile(const std::string& path, size_t limit);

// The one service host of a machine data folder holds this while it runs (an exclusive lock of
// <folder>/service.lock, let go by the kernel when the process ends however it ends).
class ServiceHostLock {
 public:
  explicit ServiceHostLock(int fd) : fd_(fd) {}
  ServiceHostLock(ServiceHostLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ServiceHostLock& operator=(ServiceHostLock&&) = delete;
  ~ServiceHostLock();

 private:
  int fd_;
};
// Takes the lock; ErrServiceHostRunning (platform/agents.hpp) while another host holds it.
Result<ServiceHostLock> lockServiceHost(const std::string& folder);

// The folder of "service.state" for the process: the machine data folder.
std::string serviceStateFolder();

// Writes "<state> <pid> <program>" to <folder>/service.state (replacing it in one step).
Error writeServiceState(const std::string& folder, uint32_t state, long pid, const std::string& program);

class HeadlessServiceControl : public ServiceControl {
 public:
  explicit HeadlessServiceControl(std::string stateFolder);

  uint32_t serviceState() override;
  // When the service is installed and stopped, starts its program with "--service", detached.
  void startService() override;
  uint32_t currentSession() override { return 1; }
  uint32_t consoleSession() override;
  // Records the start; with somebody signed in (the default) starts the program as this user, in
  // `workDir`, with the arguments of `commandLine` after its program name.
  bool launchInUserSession(const std::string& application, const std::string& commandLine,
                           const std::string& workDir) override;
  void sleepFor(std::chrono::milliseconds d) override;
  std::chrono::steady_clock::time_point now() override;

  struct Launch {
    std::string application, commandLine, workDir;
    bool started = false;
  };
  std::vector<Launch> launches() const;
  void setSignedIn(bool on);
  void setConsoleSession(uint32_t session);

 private:
  const std::string folder_;
  mutable base::Mutex mu_;
  std::vector<Launch> launches_ GUARDED_BY(mu_);
  bool signedIn_ GUARDED_BY(mu_) = true;
  uint32_t console_ GUARDED_BY(mu_) = 1;
};

}  // namespace tarnlink::sys::headless
