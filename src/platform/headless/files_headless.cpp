#include "platform/headless/files_headless.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/path.hpp"
#include "base/thread_annotations.hpp"
#include "platform/os.hpp"

namespace tarnlink::platform::headless {

namespace {

// The HeadlessFiles object the calling thread impersonates through, if any.
thread_local const HeadlessFiles* tImpersonating = nullptr;

Error sysError(std::string_view op, const std::string& path, int err) {
  std::string prefix = std::string(op) + " " + path;
  if (err == EEXIST) return ErrFileExists.wrap(prefix);
  if (err == ENOENT) return ErrNotExist.wrap(prefix);
  return Error(prefix + ": " + std::strerror(err));
}

FileInfo infoOf(const struct ::stat& st) {
  FileInfo fi;
  if (S_ISREG(st.st_mode)) {
    fi.kind = FileKind::File;
    fi.size = st.st_size;
  } else if (S_ISDIR(st.st_mode)) {
    fi.kind = FileKind::Dir;
  } else if (S_ISLNK(st.st_mode)) {
    fi.kind = FileKind::Link;
  } else {
    fi.kind = FileKind::Other;
  }
  return fi;
}

class PosixReader final : public FileReader {
 public:
  PosixReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReader() override { ::close(fd_); }
  Result<size_t> read(std::span<std::byte> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(sysError("read", path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

class PosixWriter final : public FileWriter {
 public:
  PosixWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWriter() override { (void)close(); }  // dropped unclosed: the owner already gave up on this file
  Error write(std::span<const std::byte> buf) override {
    if (fd_ < 0) return Error("write " + path_ + ": file already closed");
    while (!buf.empty()) {
      ssize_t n = ::write(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError("write", path_, errno);
      }
      buf = buf.subspan(static_cast<size_t>(n));
    }
    return {};
  }
  Error close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return sysError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

void HeadlessFiles::noteOp() {
  base::MutexLock lk(mu_);
  (tImpersonating == this ? opsAsUser_ : opsAsSelf_)++;
}

std::string HeadlessFiles::userDownloads(bool consoleUser) {
  base::MutexLock lk(mu_);
  if (consoleUser && !signedIn_) return {};
  if (!downloads_.empty()) return downloads_;
  auto home = os::getEnv("HOME");
  if (!home || home->empty()) return {};
  return joinPath({*home, "Downloads"});
}

Result<std::function<void()>> HeadlessFiles::impersonateConsoleUser() {
  {
    base::MutexLock lk(mu_);
    if (!signedIn_) return std::unexpected(ErrNobodySignedIn);
  }
  // The node's own user is the signed-in user: only the identity of the thread is noted.
  const HeadlessFiles* before = tImpersonating;
  tImpersonating = this;
  return std::function<void()>([before] { tImpersonating = before; });
}

void HeadlessFiles::openFolder(const std::string& folder, const std::vector<std::string>& items) {
  base::MutexLock lk(mu_);
  opened_.emplace_back(folder, items);
}

Result<FileInfo> HeadlessFiles::stat(const std::string& path, bool followLink) {
  noteOp();
  struct ::stat st {};
  int rc = followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(sysError(followLink ? "stat" : "lstat", path, errno == ENOTDIR ? ENOENT : errno));
  return infoOf(st);
}

Result<std::vector<DirItem>> HeadlessFiles::list(const std::string& dir) {
  noteOp();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(sysError("open", dir, errno));
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    int err = errno;
    ::close(dfd);
    return std::unexpected(sysError("open", dir, err));
  }
  std::vector<DirItem> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirItem item{name, std::nullopt};
    struct ::stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) item.info = infoOf(st);
    out.push_back(std::move(item));
  }
  ::closedir(d);
  return out;
}

Result<std::unique_ptr<FileReader>> HeadlessFiles::openRead(const std::string& path) {
  noteOp();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  return std::make_unique<PosixReader>(fd, path);
}

Result<std::unique_ptr<FileWriter>> HeadlessFiles::createFile(const std::string& path, bool exclusive) {
  noteOp();
  // O_NOFOLLOW: never write through a link planted at this name; O_NONBLOCK: a FIFO planted here
  // fails at once instead of blocking the reception.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (exclusive ? O_EXCL : 0);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  struct ::stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error("open " + path + ": not a regular file"));
  }
  if (!exclusive && ::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(sysError("truncate", path, err));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_unique<PosixWriter>(fd, path);
}

Error HeadlessFiles::makeDir(const std::string& path) {
  noteOp();
  if (::mkdir(path.c_str(), 0755) != 0) return sysError("mkdir", path, errno);
  return {};
}

Error HeadlessFiles::makeDirs(const std::string& path) {
  noteOp();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path), ec);
  if (ec) return Error("mkdir " + path + ": " + ec.message());
  return {};
}

Error HeadlessFiles::rename(const std::string& from, const std::string& to, bool replace) {
  noteOp();
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from + " " + to, errno);
    return {};
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return sysError("rename", from + " " + to, errno);
  // A file system without the no-replace rename: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return sysError("rename", from + " " + to, errno);
  ::unlink(from.c_str());
  return {};
}

Error HeadlessFiles::removeFile(const std::string& path) {
  noteOp();
  if (::unlink(path.c_str()) != 0) return sysError("remove", path, errno);
  return {};
}

Error HeadlessFiles::copyMode(const std::string& from, const std::string& to) {
  noteOp();
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return sysError("stat", from, errno);
  if (::chmod(to.c_str(), st.st_mode & 0777) != 0) return sysError("chmod", to, errno);
  return {};
}

void HeadlessFiles::setDownloads(std::string path) {
  base::MutexLock lk(mu_);
  downloads_ = std::move(path);
}

void HeadlessFiles::setSignedIn(bool on) {
  base::MutexLock lk(mu_);
  signedIn_ = on;
}

std::vector<std::pair<std::string, std::vector<std::string>>> HeadlessFiles::opened() const {
  base::MutexLock lk(mu_);
  return opened_;
}

int HeadlessFiles::opsAsSelf() const {
  base::MutexLock lk(mu_);
  return opsAsSelf_;
}

int HeadlessFiles::opsAsUser() const {
  base::MutexLock lk(mu_);
  return opsAsUser_;
}

}  // namespace tarnlink::platform::headless
