#include "base/log.hpp"

#include <fmt/chrono.h>

#include <ctime>
#include <filesystem>
#include <system_error>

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

}  // namespace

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
  // Rotation happens only here, once per start; the file may grow past the limit while running.
  auto size = fs::file_size(p, ec);
  if (!ec && size > kRotateBytes) {
    fs::path old = p;
    old += ".1";
    // rename replaces an older ".1" itself (on Windows too). Removing it first would lose it
    // whenever the move then fails, as it does while another process holds the log open.
    fs::rename(p, old, ec);
  }
  std::FILE* f = openAppend(p);
  if (f) {
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  }
  std::FILE* previous;
  {
    std::lock_guard lock(mu_);
    previous = file_;
    file_ = f;
  }
  if (previous) std::fclose(previous);
}

void Logger::log(std::string_view message) {
  std::string line = logTimestamp();
  line += "  ";
  line += message;
  std::string record = line + "\r\n";
  std::lock_guard lock(mu_);
  if (file_) {
    // One write per line; failures lose the line in the file only.
    std::fwrite(record.data(), 1, record.size(), file_);
    std::fflush(file_);
  }
  if (mirror_) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  }
  recent_.push_back(std::move(line));
  while (recent_.size() > kRecentMax) recent_.pop_front();
}

std::vector<std::string> Logger::recent(size_t n) const {
  std::lock_guard lock(mu_);
  n = std::min(n, recent_.size());
  return std::vector<std::string>(recent_.end() - static_cast<std::ptrdiff_t>(n), recent_.end());
}

void Logger::setMirror(bool on) {
  std::lock_guard lock(mu_);
  mirror_ = on;
}

void Logger::reset() {
  std::FILE* f;
  {
    std::lock_guard lock(mu_);
    f = file_;
    file_ = nullptr;
    recent_.clear();
  }
  if (f) std::fclose(f);
}

}  // namespace tarnlink
