// A fresh folder under the system's temporary folder, removed with everything in it afterwards.
// The name carries the process id and a counter, so parallel test processes never share one.
#pragma once

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarnlink::testkit {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tl-test") {
    static std::atomic<int> n{0};
#ifdef _WIN32
    const int pid = ::_getpid();
#else
    const int pid = ::getpid();
#endif
    path_ = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(pid) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path path() const { return path_; }
  std::string str() const { return path_.string(); }
  // The path of `name` inside the folder, as text.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnlink::testkit
