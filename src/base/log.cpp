#include "base/log.hpp"

#include <fmt/chrono.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/utf8.hpp"

namespace tarnlink {
namespace fs = std::filesystem;

namespace {

fs::path pathOf(const std::string& utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::FILE* openAppend(const fs::path& p) {
#ifdef _WIN32
  // N: not inherited by child processes.
  return _wfopen(p.c_str(), L"abN");
#else
  // e: close on exec.
  return std::fopen(p.c_str(), "abe");
#endif
}

// The escaping of outsideText; `quoted` also escapes double quotes and backslashes.
std::string escapeOutside(std::string_view s, size_t maxChars, bool quoted) {
  std::string out;
  out.reserve(std::min(s.size(), maxChars) + 8);
  size_t chars = 0, i = 0;
  auto hex = [&](unsigned v, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xf];
  };
  while (i < s.size()) {
    if (chars == maxChars) {
      out += "\u2026";
      break;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    ++chars;
    if (b < 0x80) {
      if (b == '\n') out += "\\n";
      else if (b == '\r') out += "\\r";
      else if (b == '\t') out += "\\t";
      else if (b < 0x20 || b == 0x7f) {
        out += "\\x";
        hex(b, 2);
      } else if (quoted && (b == '"' || b == '\\')) {
        out += '\\';
        out += char(b);
      } else {
        out += char(b);
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence (decodeUTF8) stands as it is; each byte of a broken one is escaped.
    const Utf8Char c = decodeUTF8(s, i);
    if (!c.valid) {
      out += "\\x";
      hex(b, 2);
      ++i;
      continue;
    }
    const uint32_t cp = c.cp;
    const size_t len = c.len;
    const bool hidden = (cp >= 0x80 && cp <= 0x9f) || cp == 0x61c || cp == 0x200e || cp == 0x200f ||
                        (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
    if (hidden) {
      out += "\\u";
      hex(cp, 4);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string outsideText(std::string_view s, size_t maxChars) { return escapeOutside(s, maxChars, false); }

std::string quotedOutsideText(std::string_view s) {
  return "\"" + escapeOutside(s, std::string_view::npos, true) + "\"";
}

Logger& logger() {
  static Logger* instance = new Logger;  // never destroyed: threads may log until the very end
  return *instance;
}

std::string logTimestamp() {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::time(nullptr)));
}

Logger::~Logger() {
  if (file_) std::fclose(file_);
}

void Logger::open(const std::string& dir) {
  fs::path p = pathOf(dir) / "tarnlink.log";
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (!ec && size > kRotateBytes) {
    fs::path old = p;
    old += ".1";
    // rename replaces an older ".1" itself (on Windows too). Removing it first would lose it
    // whenever the move then fails, as it does while another process holds the log open.
    fs::rename(p, old, ec);
  }
  std::FILE* f = openAppend(p);
  unsigned long long bytes = 0;
  if (f) {
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    auto now = fs::file_size(p, ec);
    if (!ec) bytes = now;
  }
  std::FILE* previous;
  {
    base::MutexLock lock(mu_);
    previous = file_;
    file_ = f;
    dir_ = dir;
    fileBytes_ = bytes;
    rotateAt_ = bytes > kRotateBytes ? bytes + kRotateBytes / 8 : kRotateBytes;  // a move that failed at the start
  }
  if (previous) std::fclose(previous);
}

std::string Logger::filePath() const {
  std::string dir;
  {
    base::MutexLock lock(mu_);
    if (!file_) return "";
    dir = dir_;
  }
  auto u8 = (pathOf(dir) / "tarnlink.log").make_preferred().u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

void Logger::rotateLocked() {
  std::fclose(file_);
  file_ = nullptr;
  fs::path p = pathOf(dir_) / "tarnlink.log", old = p;
  old += ".1";
  std::error_code ec;
  fs::rename(p, old, ec);
  file_ = openAppend(p);
  if (!file_) return;  // the list goes on alone
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  std::error_code sec;
  auto size = fs::file_size(p, sec);
  fileBytes_ = sec ? 0 : size;
  // When the move failed (another process holds the file open), try again after another
  // eighth of the limit rather than on every line.
  rotateAt_ = fileBytes_ < kRotateBytes ? kRotateBytes : fileBytes_ + kRotateBytes / 8;
}

void Logger::writeLocked(const std::string& line) {
  // As at the start, a file that has passed the limit moves aside (one of exactly 2 MiB is still
  // appended to).
  if (file_ && fileBytes_ > rotateAt_) rotateLocked();
  if (file_) {
    // One write per line; failures lose the line in the file only.
    std::string record = line + "\r\n";
    if (std::fwrite(record.data(), 1, record.size(), file_) == record.size()) fileBytes_ += record.size();
    std::fflush(file_);
  }
  if (mirror_) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  }
}

void Logger::recordLocked(std::string line) {
  writeLocked(line);
  recent_.push_back(std::move(line));
  while (recent_.size() > kRecentMax) recent_.pop_front();
}

namespace {
std::string withThousands(unsigned long long n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}
}  // namespace

namespace {
std::string clockTime(std::time_t t) { return fmt::format("{:%H:%M:%S}", fmt::localtime(t)); }
}  // namespace

void Logger::summaryLocked(const std::string& message, Repeat& r) {
  if (r.counted == 0) return;
  std::string span = r.counted > 1 && r.first != r.last
                         ? " from " + clockTime(r.first) + " to " + clockTime(r.last)
                         : " at " + clockTime(r.first);
  recordLocked(logTimestamp() + "  " + message + " (repeated " + withThousands(r.counted) +
               (r.counted == 1 ? " time" : " times") + span + ")");
  r.counted = 0;
  --held_;
}

void Logger::flushRepeatsLocked(std::chrono::steady_clock::time_point now, bool lineFollows) {
  while (!repeatOrder_.empty() && now - repeatOrder_.front().first >= kRepeatWindow) {
    auto [since, message] = std::move(repeatOrder_.front());
    repeatOrder_.pop_front();
    auto it = repeats_.find(message);
    if (it == repeats_.end() || it->second.since != since) continue;  // an older window of a message seen again
    summaryLocked(message, it->second);
    repeats_.erase(it);
  }
  if (held_ == 0) return;
  // Looking for ended runs costs a pass over every message followed: during a flood, at most
  // once a second.
  if (!lineFollows) {
    if (now < nextQuietLook_) return;
    nextQuietLook_ = now + std::chrono::seconds(1);
  }
  // Oldest window first, so the summaries stand in the order their runs began.
  for (const auto& [since, message] : repeatOrder_) {
    auto it = repeats_.find(message);
    if (it == repeats_.end() || it->second.since != since || it->second.counted == 0) continue;
    if (lineFollows || now - it->second.lastAt >= kRepeatQuiet) summaryLocked(message, it->second);
    if (held_ == 0) return;
  }
}

void Logger::log(std::string_view message) {
  const std::time_t wall = std::time(nullptr);
  std::string line = fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(wall));
  line += "  ";
  line += message;
  base::MutexLock lock(mu_);
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  flushRepeatsLocked(now, false);
  std::string key(message);
  auto it = repeats_.find(key);
  if (it != repeats_.end()) {
    Repeat& r = it->second;
    if (r.written >= kRepeatBurst) {
      if (r.counted++ == 0) {
        ++held_;
        r.first = wall;
      }
      r.last = wall;
      r.lastAt = now;
      return;
    }
    ++r.written;
  } else {
    if (repeats_.size() >= kRepeatTrack) {
      // Give way: the oldest message's count is written now.
      auto [since, oldest] = std::move(repeatOrder_.front());
      repeatOrder_.pop_front();
      if (auto o = repeats_.find(oldest); o != repeats_.end() && o->second.since == since) {
        summaryLocked(oldest, o->second);
        repeats_.erase(o);
      }
    }
    repeats_.emplace(key, Repeat{now, 1, 0});
    repeatOrder_.emplace_back(now, std::move(key));
  }
  // This line is written: the copies held back before it are summed up first.
  flushRepeatsLocked(now, true);
  recordLocked(std::move(line));
}

std::vector<std::string> Logger::recent(size_t n) {
  base::MutexLock lock(mu_);
  flushRepeatsLocked(clock_ ? clock_() : std::chrono::steady_clock::now(), false);
  n = std::min(n, recent_.size());
  return std::vector<std::string>(recent_.end() - static_cast<std::ptrdiff_t>(n), recent_.end());
}

void Logger::setMirror(bool on) {
  base::MutexLock lock(mu_);
  mirror_ = on;
}

void Logger::setClock(Clock c) {
  base::MutexLock lock(mu_);
  clock_ = std::move(c);
  nextQuietLook_ = {};
}

void Logger::close() {
  std::FILE* f;
  {
    base::MutexLock lock(mu_);
    flushRepeatsLocked(clock_ ? clock_() : std::chrono::steady_clock::now(), true);
    f = file_;
    file_ = nullptr;
    dir_.clear();
    fileBytes_ = 0;
  }
  if (f) std::fclose(f);
}

void Logger::reset() {
  std::FILE* f;
  {
    base::MutexLock lock(mu_);
    f = file_;
    file_ = nullptr;
    recent_.clear();
    repeats_.clear();
    repeatOrder_.clear();
    held_ = 0;
    nextQuietLook_ = {};
    fileBytes_ = 0;
  }
  if (f) std::fclose(f);
}

}  // namespace tarnlink
