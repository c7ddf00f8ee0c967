#include <fcntl.h>
#include <malloc.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/headless/posix_file.hpp"
#include "platform/machine.hpp"
#include "platform/os.hpp"

namespace tarnlink::os {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string programFilePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string resolvedPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return path;
  std::string out(r);
  std::free(r);
  return out;
}

Error replaceFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return Error("rename " + from + " " + to + ": " + std::strerror(errno));
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return fail(ErrNotExist);
    return fail("open " + path + ": " + std::strerror(errno));
  }
  return readOpenFile(fd, path);
}

Result<std::string> readOpenFile(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return fail(path + ": larger than " + std::to_string(limit) + " bytes");
    }
  }
  ::close(fd);
  return out;
}

Error writePrivateFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  // An existing file keeps its mode through O_CREAT; make it owner-only as well.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return Error("chmod " + path + ": " + std::strerror(e));
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error("write " + path + ": " + std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Error("sync " + path + ": " + std::strerror(e));
  }
  if (::close(fd) != 0) return Error("close " + path + ": " + std::strerror(errno));
  return {};
}

Error makePrivateDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error("mkdir " + path + ": " + ec.message());
  if (::chmod(path.c_str(), 0700) != 0) return Error("chmod " + path + ": " + std::strerror(errno));
  return {};
}

Error checkWritableFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Error("it is a file, not a folder");
  // One name per process, so two programs starting at once never remove each other's probe.
  const std::string probe = path + "/.write-check-" + std::to_string(::getpid());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::string userConfigDir() {
  if (auto x = getEnv("XDG_CONFIG_HOME"); x && !x->empty()) return *x;
  if (auto h = getEnv("HOME"); h && !h->empty()) return *h + "/.config";
  return {};
}

void setDPIAware() {}

void returnLargeBlocks() {
#ifdef __GLIBC__
  // Setting the threshold also turns off its growth; freed memory above 1 MiB at the heap's top
  // is returned as well.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

std::vector<std::string> programArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace tarnlink::os

namespace tarnlink::platform {

void randomBytes(std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace tarnlink::platform
