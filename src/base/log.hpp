// The process-wide log: "tarnlink.log" in the data folder plus the most recent 200 lines in memory
// (shown on the dashboard). logf may be called from any thread at any time, also before the file
// is open; then only the in-memory list receives the line. The logger's lock is its own and is
// never held while taking another, so callers may log while holding the App lock.
//
// A flood cannot fill the disk or push everything else out of the recent lines: the file moves to
// "tarnlink.log.1" whenever it passes 2 MiB, and a message that repeats (a neighbour trying
// the wrong key thousands of times a second) is written 3 times in a minute; the copies after
// that are counted, and one line "<message> (repeated 5,000 times from 17:40:01 to 17:40:59)"
// stands for them once their run ends: before the next line that is written, after 10 s without
// another copy, or when the minute is over, whichever comes first. So a summary never follows a
// line about what came after those copies (a connection made once the key was right).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <unordered_map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.hpp"

namespace tarnlink {

class Logger {
 public:
  static constexpr size_t kRecentMax = 200;
  static constexpr unsigned long long kRotateBytes = 2097152;  // 2 MiB
  static constexpr int kRepeatBurst = 3;                       // copies of one message written per window
  static constexpr std::chrono::seconds kRepeatWindow{60};
  static constexpr std::chrono::seconds kRepeatQuiet{10};     // without a copy: the run has ended
  static constexpr size_t kRepeatTrack = 512;  // messages followed at once; the oldest gives way
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens <dir>/tarnlink.log for appending (owner-only), first moving a file larger than 2 MiB to
  // "tarnlink.log.1"; while running the same happens once a line has taken it past 2 MiB. If
  // the file cannot be opened the logger keeps only the list. Opening again (tests) switches to
  // the new file.
  void open(const std::string& dir);
  // The file the lines go to (UTF-8, in the system's own form), "" while none is open.
  std::string filePath() const;
  // Records one message: time stamp, two spaces, the message. The file gets it with CRLF.
  void log(std::string_view message);
  // The last min(n, count) lines, oldest first (first writing the repeat counts that are due).
  std::vector<std::string> recent(size_t n);
  // Also writes each line to stderr (the native node's console).
  void setMirror(bool on);
  // Closes the file (the list stays); later lines go to the list only, until open() again. For a
  // process that is about to delete the folder the log lives in.
  void close();
  // Tests: closes the file and forgets the list and the repeats.
  void reset();
  // Tests: the clock that times the repeat windows (the steady clock by default).
  void setClock(Clock c);

 private:
  struct Repeat {
    std::chrono::steady_clock::time_point since;  // start of its window
    int written = 0;                              // copies written in this window
    unsigned long long counted = 0;               // copies held back since the last summary
    std::time_t first = 0, last = 0;              // when the first and the last of those came
    std::chrono::steady_clock::time_point lastAt;  // the same on the window's clock
  };
  void recordLocked(std::string line) REQUIRES(mu_);
  void writeLocked(const std::string& line) REQUIRES(mu_);
  void rotateLocked() REQUIRES(mu_);
  // Windows that are over are summed up and forgotten; runs of held copies that ended (all of
  // them when `lineFollows`: a line is about to be written) are summed up.
  void flushRepeatsLocked(std::chrono::steady_clock::time_point now, bool lineFollows) REQUIRES(mu_);
  void summaryLocked(const std::string& message, Repeat& r) REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::FILE* file_ GUARDED_BY(mu_) = nullptr;
  std::string dir_ GUARDED_BY(mu_);                   // of the open file
  unsigned long long fileBytes_ GUARDED_BY(mu_) = 0;  // its size as this logger knows it
  unsigned long long rotateAt_ GUARDED_BY(mu_) = kRotateBytes;
  bool mirror_ GUARDED_BY(mu_) = false;
  std::deque<std::string> recent_ GUARDED_BY(mu_);  // oldest first, at most kRecentMax
  Clock clock_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Repeat> repeats_ GUARDED_BY(mu_);
  size_t held_ GUARDED_BY(mu_) = 0;  // entries of repeats_ with copies counted
  std::chrono::steady_clock::time_point nextQuietLook_ GUARDED_BY(mu_){};
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> repeatOrder_
      GUARDED_BY(mu_);  // by window start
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
// The same escaping, uncut, in double quotes, with the quotes and backslashes inside escaped as
// well ("a\"b\\c"): an outside name as it stands in an error text, told apart from the words
// around it. This and outsideText are the one way any text from outside is written, shown or
// printed.
std::string quotedOutsideText(std::string_view text);

// The last min(n, count) lines of the process's log, oldest first. The state answer asks for 40.
inline std::vector<std::string> recentLogs(size_t n) { return logger().recent(n); }

}  // namespace tarnlink
