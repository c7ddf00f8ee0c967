// The process-wide log: "tarnlink.log" in the data folder plus the most recent 200 lines in memory
// (shown on the dashboard). logf may be called from any thread at any time, also before the file
// is open; then only the in-memory list receives the line. The logger's lock is its own and is
// never held while taking another, so callers may log while holding the App lock.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlink {

class Logger {
 public:
  static constexpr size_t kRecentMax = 200;
  static constexpr unsigned long long kRotateBytes = 2097152;  // 2 MiB

  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens <dir>/tarnlink.log for appending (owner-only), first moving a file larger than 2 MiB to
  // "tarnlink.log.1". If the file cannot be opened the logger keeps only the list. Opening again
  // (tests) switches to the new file.
  void open(const std::string& dir);
  // Records one message: time stamp, two spaces, the message. The file gets it with CRLF.
  void log(std::string_view message);
  // The last min(n, count) lines, oldest first.
  std::vector<std::string> recent(size_t n) const;
  // Also writes each line to stderr (the native node's console).
  void setMirror(bool on);
  // Tests: closes the file and forgets the list.
  void reset();

 private:
  mutable std::mutex mu_;
  std::FILE* file_ = nullptr;
  bool mirror_ = false;
  std::deque<std::string> recent_;  // oldest first, at most kRecentMax
};

// The one logger of the process.
Logger& logger();

// "YYYY-MM-DD HH:MM:SS" in local time, as each line starts.
std::string logTimestamp();

// logf("Listen failed: {}", err.text()): formats (before the lock) and records one line.
template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logger().log(fmt::format(format, std::forward<Args>(args)...));
}
inline void logf(std::string_view message) { logger().log(message); }

// Text that came from outside (a peer, a file name, a remote error) as it may stand inside a log
// line: control characters, C1 controls, bidirectional overrides and bytes that are not UTF-8
// are shown escaped ("\n", "\x1b", "\u202e"), and text beyond `maxChars` characters is cut and
// ends with "…". A peer can then neither forge a line of its own nor flood one line.
inline constexpr size_t kOutsideTextMax = 200;
std::string outsideText(std::string_view text, size_t maxChars = kOutsideTextMax);

// The last min(n, count) lines of the process's log, oldest first. The state answer asks for 40.
inline std::vector<std::string> recentLogs(size_t n) { return logger().recent(n); }

}  // namespace tarnlink
