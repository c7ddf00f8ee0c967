// Self-update: the check of the signed release manifest shortly after start and every six hours,
// the download of a newer program file next to the running one (streamed through SHA-256), the swap
// by renames with its roll-backs, the restart, the clean-up of the old file; beside it the check of
// the running file against the release's fingerprint and the anonymous usage check-in, which run
// on the same schedule.
//
// The Updater carries out this work for one App. Its state is the App's (`upd`, `integrity`,
// `usage`, all under `mu`); what it asks of the world (time, HTTP, starting programs, the
// registry, the program file's path) comes through UpdateEnv, so tests can drive each step.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "engine/parts.hpp"
#include "engine/queue.hpp"
#include "platform/files.hpp"
#include "platform/httpclient.hpp"
#include "platform/system.hpp"
#include "update/manifest.hpp"

namespace tarnlink::sys {
class Registry;
}

namespace tarnlink::platform {
class Files;
}

namespace tarnlink::engine {

class App;
struct SysInfo;

// The waits of the update work (20 s after start, 6 h between checks, 30 s between idle tests,
// 5 s between clean-up passes). Tests give a clock of their own.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  // Waits `d`, or less when `quit` is raised first; true when it was raised.
  virtual bool sleep(const OneShot& quit, std::chrono::milliseconds d) = 0;
};
// Real time.
std::shared_ptr<WaitClock> realClock();

struct UpdateEnv {
  std::shared_ptr<WaitClock> clock = realClock();
  std::function<Result<platform::HttpResponse>(const platform::HttpRequest&)> http;
  // Starts a program without waiting for it. `hidden`: a console tool, started without any window
  // (cmd.exe for the service restart); otherwise as a program the user sees (the new version).
  std::function<Error(const std::string& program, const std::vector<std::string>& args, bool hidden)> launch;
  // The running program file, full path with links resolved; "" when unknown.
  std::string programPath;
  // The release signer's public key (the build setting).
  std::string publicKey;
  // The registry that the restart writes the new version to.
  sys::Registry* registry = nullptr;
  // The file operations of the download and swap.
  platform::Files* files = nullptr;
  // The engine is the service's agent.
  bool serviceMode = false;
  // The running file is the per-user installation.
  std::function<bool()> installed;
  // The PC description of the check-in.
  std::function<SysInfo()> sysInfo;
  // The manifest request's limit for the whole exchange, the check-in's, and how long the program
  // download may go without a byte before it counts as broken off.
  std::chrono::milliseconds manifestTimeout{20000};
  std::chrono::milliseconds checkinTimeout{15000};
  std::chrono::milliseconds stallTimeout{60000};
  // The program download's whole time: what its size takes at the lowest rate, and never less
  // than the shortest time (see downloadDeadline).
  std::chrono::milliseconds downloadMinTime{600000};
  int64_t downloadMinRate = 65536;  // bytes a second
};

// The real world for `app`: real time and HTTP, programs started through the system wrappers, the
// process's registry, the App's file operations, the running program file, the build's key.
UpdateEnv defaultUpdateEnv(App& app);

// Time limits and sizes of the update work.
inline constexpr auto kFirstCheckDelay = std::chrono::seconds(20);
inline constexpr auto kCheckInterval = std::chrono::hours(6);
inline constexpr auto kIdleRetry = std::chrono::seconds(30);
inline constexpr int kIdleTries = 120;
inline constexpr auto kCleanupPause = std::chrono::seconds(5);
inline constexpr int kCleanupPasses = 60;
inline constexpr size_t kManifestLimit = 1048576;        // 1 MiB
inline constexpr int64_t kDownloadLimit = 314572800;     // 300 MiB
inline constexpr size_t kDownloadChunk = 65536;

class Updater : public UpdateControl, public std::enable_shared_from_this<Updater> {
 public:
  Updater(App& app, UpdateEnv env);

  // Background task: 20 s after start, then every 6 h until quit: a check, then a check-in as a
  // task of its own.
  void updateLoop();
  // One check; `user`: asked for by the user (announced, never installs by itself). Returns at
  // once while a check or an installation runs.
  void checkUpdate(bool user) override;
  // The verified manifest at `url`, or the error text the dashboard shows.
  Result<update::Manifest> fetchManifest(const std::string& url);
  // Installs once this PC neither controls nor is controlled (tested every 30 s, 120 times).
  void waitIdleThenInstall();
  // Installs upd.Latest; "no update available" / "already installing" change nothing.
  Error installUpdate() override;
  // Download next to the running file, checks, swap, restart.
  Error downloadAndSwap(const update::Manifest& m);
  // Compares the running file with the manifest's fingerprint and stores the outcome.
  void checkIntegrity(const update::Manifest* m);
  // One usage report, when sharing is on and a release server is configured.
  void sendCheckin();

  const UpdateEnv& env() const { return env_; }

 private:
  // Sends `req` through env.http; the App's quit cancels it at once.
  Result<platform::HttpResponse> send(platform::HttpRequest req);

  App& app_;
  UpdateEnv env_;
};

// Deletes the left-over old program files "<programPath>.old*" in the background: up to 60
// passes, 5 s apart, until none is left. The work ends early when the returned object is
// destroyed; nothing happens when the path is "".
class OldBinaryCleanup {
 public:
  OldBinaryCleanup(platform::Files& files, std::string programPath, std::shared_ptr<WaitClock> clock);
  ~OldBinaryCleanup();
  OldBinaryCleanup(const OldBinaryCleanup&) = delete;
  OldBinaryCleanup& operator=(const OldBinaryCleanup&) = delete;
  // Waits until the work has ended (tests).
  void join();

 private:
  OneShot stop_;
  std::thread thread_;
};
std::unique_ptr<OldBinaryCleanup> cleanupOldBinary(platform::Files& files, const std::string& programPath,
                                                   std::shared_ptr<WaitClock> clock = realClock());

// "Mar 5, 9:07 PM": the time of a check as the dashboard shows it.
std::string checkTimeText(const std::tm& t);
// The same for the local time now.
std::string checkTimeNow();
// How many bytes a download may have: the manifest's size when it is 1 to 300 MiB, else 300 MiB.
int64_t downloadLimit(int64_t manifestSize);
// How long a download of `limit` bytes may take in all: the time it takes at `minRate` bytes a
// second, or `minTime` when that is longer. A server that drips a byte now and then cannot keep an
// installation going for ever.
std::chrono::milliseconds downloadDeadline(int64_t limit, int64_t minRate, std::chrono::milliseconds minTime);
// The running program file with links resolved ("" when unknown).
std::string resolvedProgramPath(sys::Locations& loc, platform::Files& files);

}  // namespace tarnlink::engine
