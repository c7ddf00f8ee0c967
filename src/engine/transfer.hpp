// Sending files and folders to another PC: gathering what was chosen, the connection of its own
// with its handshake, the header, the content in 1 MiB messages, pacing while the user works
// across PCs, the wait for the receiver's verdict, and the record that both PCs show.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/role.hpp"
#include "engine/transfer_list.hpp"
#include "engine/transfer_stream.hpp"

namespace tarnlink::platform {
class Files;
}

namespace tarnlink::engine {

class App;

// Time limits of a send.
inline constexpr std::chrono::seconds kSendDialTimeout{5};
inline constexpr std::chrono::seconds kSendHandshakeTimeout{15};
inline constexpr std::chrono::seconds kChunkWriteTimeout{60};
inline constexpr std::chrono::seconds kVerdictTimeout{600};
// The pace of a send while input sharing is active: 40 MiB/s.
inline constexpr double kPacedBytesPerSecond = 41'943'040;

// One item to send: its entry in the header and the local path it is read from.
struct LocalEntry {
  FileEntry Entry;
  std::string src;
};

struct Collection {
  std::vector<LocalEntry> entries;
  int64_t total = 0;
};

// Gathers the chosen paths: a file as one entry; a folder depth-first, each folder's items in
// name order, the folder itself first. Links, devices and other special items inside folders are
// skipped, as are folders that cannot be listed. Fails with the error of a chosen path that
// cannot be queried, "can't read <path>: <error>" for an item inside a folder whose information
// cannot be read, or "nothing to send".
Result<Collection> collect(platform::Files& files, const std::vector<std::string>& paths);

// Whether a path chosen for sending can be sent: it exists (a link followed) and, for a file, opens
// for reading, with the rights the send reads it with. The error of the first check that fails.
Error checkSendable(platform::Files& files, const std::string& path, Role role);

// Where a file stream to a connected PC is dialled: the host its control connection runs to
// (`peerAddr`, "host:port" or a bare host), at the port of its pinned address `pinned` when that
// names one (the PCs of a layout may listen on different ports), else at this PC's `ownPort`.
std::string fileStreamAddress(const std::string& peerAddr, const std::string& pinned, int ownPort);

// The display name: the last element of the only path, else "<first> and <n> more"; "" for none.
std::string summarize(const std::vector<std::string>& paths);

// "512 bytes", "3 KB", "1.5 MB", "2.0 GB".
std::string humanSize(int64_t n);

// Holds a send to 40 MiB/s while this PC's focus is on another PC or another PC controls it;
// otherwise lets it run at full speed.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;
  using SleepFn = std::function<void(Clock::duration)>;
  // By default the steady clock, and sleeps that end early when the App quits.
  explicit Pacer(App& app, NowFn now = {}, SleepFn sleep = {});
  // Called after `n` bytes were sent; sleeps as needed to hold the pace.
  void after(int64_t n);

 private:
  App& app_;
  NowFn now_;
  SleepFn sleep_;
  Clock::time_point start_{};  // of the current paced stretch; zero when none
  int64_t bytes_ = 0;
};

// Test hooks of a send: the pacer's clock and sleep, and the wait for the verdict (0: 600 s).
struct SendHooks {
  Pacer::NowFn now;
  Pacer::SleepFn sleep;
  std::chrono::milliseconds verdictWait{0};
};

// Performs one whole transfer of `paths` to the connected PC `target` on the calling task and
// returns when it is over. The outcome is in the transfer record, the log and (on failure) a
// notification; the failure is also returned (empty on success).
Error sendFiles(App& app, const std::string& target, const std::vector<std::string>& paths,
                const SendHooks& hooks = {});

// sendFiles for the send queue: the outcome is already recorded, logged and notified, so no
// error is handed back to be logged a second time.
Error sendFilesQuietly(App& app, const std::string& target, const std::vector<std::string>& paths);

// As the service's agent, the file work of a transfer runs with the rights of the user signed in
// on this session, so nothing is read or lands where that user could not (links or junctions
// planted in Downloads). The impersonation belongs to the calling thread and lasts until end() or
// the end of the scope; for any other role begin() does nothing.
class ActAsSignedInUser {
 public:
  explicit ActAsSignedInUser(Role role) : agent_(role == Role::Agent) {}
  ActAsSignedInUser(const ActAsSignedInUser&) = delete;
  ActAsSignedInUser& operator=(const ActAsSignedInUser&) = delete;
  ~ActAsSignedInUser() { end(); }
  // The impersonation's error (platform::ErrNobodySignedIn when nobody is signed in).
  Error begin(platform::Files& fs);
  void end();

 private:
  bool agent_;
  std::function<void()> undo_;
};

}  // namespace tarnlink::engine
