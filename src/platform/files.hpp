// Files for the file transfer: where received files go (the signed-in user's Downloads folder),
// acting as that user from the service's agent, opening a folder for the user, and the few
// file-system operations a transfer needs with the guarantees it relies on (exclusive creation,
// never following a link at the last path element, renaming without replacing).
//
// Paths are UTF-8 with the platform's own separator ("\" on Windows, "/" natively). Every call acts
// with the rights of the calling thread, so while a thread impersonates the signed-in user its file
// operations can reach only what that user could reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnlink::platform {

// "file exists": the name is already taken (makeDir, exclusive createFile, rename without replace).
extern const Error ErrFileExists;
// "nobody is signed in on this PC"
extern const Error ErrNobodySignedIn;

enum class FileKind { File, Dir, Link, Other };

struct FileInfo {
  FileKind kind = FileKind::Other;
  int64_t size = 0;  // files only
};

struct DirItem {
  std::string name;
  std::optional<FileInfo> info;  // nullopt when the item's information cannot be read
};

class FileReader {
 public:
  virtual ~FileReader() = default;
  // Up to buf.size() bytes; 0 at the end of the file.
  virtual Result<size_t> read(std::span<std::byte> buf) = 0;
};

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Writes all of buf or fails (disk full, write refused).
  virtual Error write(std::span<const std::byte> buf) = 0;
  // Closes the file; reports a failure to flush it. Later calls do nothing.
  virtual Error close() = 0;
};

class Files {
 public:
  virtual ~Files() = default;

  // ---- the user --------------------------------------------------------------------------------
  // The Downloads folder of the signed-in user, or "" when there is none. With `consoleUser`
  // (the engine runs as the service's agent) it is asked for with the token of the user signed
  // in on this process's session; otherwise for the user running the process.
  virtual std::string userDownloads(bool consoleUser) = 0;
  // Makes the calling thread act as the user signed in on this process's session, until the
  // returned function is called (on the same thread). ErrNobodySignedIn when nobody is.
  virtual Result<std::function<void()>> impersonateConsoleUser() = 0;
  // Shows `folder` to the user, with `items` (full paths inside it) selected when given.
  virtual void openFolder(const std::string& folder, const std::vector<std::string>& items) = 0;

  // ---- the file system -------------------------------------------------------------------------
  // What `path` is; with `followLink` false a link (symbolic link, junction, any reparse point)
  // is reported as FileKind::Link. ErrNotExist (wrapped) when nothing has that name.
  virtual Result<FileInfo> stat(const std::string& path, bool followLink) = 0;
  // The items of a folder (not "." and ".."), each with its information as stat without
  // following links gives it.
  virtual Result<std::vector<DirItem>> list(const std::string& dir) = 0;
  virtual Result<std::unique_ptr<FileReader>> openRead(const std::string& path) = 0;
  // Creates `path` for writing: with `exclusive`, fails with ErrFileExists when anything has that
  // name; otherwise truncates an existing regular file. Never opens through a link at `path`
  // itself. Files are created with default rights (0666 before the umask natively).
  virtual Result<std::unique_ptr<FileWriter>> createFile(const std::string& path, bool exclusive) = 0;
  // Creates one folder; ErrFileExists when anything has that name already.
  virtual Error makeDir(const std::string& path) = 0;
  // Creates a folder and its missing parents (0755 natively); no error when it exists as a folder.
  virtual Error makeDirs(const std::string& path) = 0;
  // Moves `from` to `to`; with `replace` false fails with ErrFileExists when `to` exists, checked
  // and renamed in one step.
  virtual Error rename(const std::string& from, const std::string& to, bool replace) = 0;
  virtual Error removeFile(const std::string& path) = 0;
  // Gives `to` the access mode of `from` (natively its permission bits, so a downloaded program
  // can run like the one it replaces); nothing to do on Windows, where no such bit exists.
  virtual Error copyMode(const std::string& from, const std::string& to) = 0;

  // ---- the program's own files (settings, state, markers) ----------------------------------------
  // The layer's primitives (the same body for every Files of a build; a test may override them).
  // The whole content of a file; ErrNotExist (base/error.hpp) when it is missing.
  virtual Result<std::string> readFile(const std::string& path);
  // Creates or truncates `path` and writes `data` to it, readable and writable by the owner only
  // (0600 natively, also when the file existed), and flushes it to the disk before returning, so a
  // later rename never exposes a half-written file.
  virtual Error writePrivateFile(const std::string& path, std::string_view data);
  // Renames `from` over `to`, replacing `to` if it exists (MoveFileEx with REPLACE_EXISTING on
  // Windows).
  virtual Error replaceFile(const std::string& from, const std::string& to);
  // Creates the folder and its parents; the folder itself is made owner-only natively (0700).
  virtual Error makePrivateDirs(const std::string& path);
  // Whether files can be created in the folder `path`: empty, or an error whose text is the reason
  // alone, as the system words it ("Permission denied", "Read-only file system"); a file that
  // stands where the folder should be gives "it is a file, not a folder". A probe file is created
  // and removed again.
  virtual Error checkWritableFolder(const std::string& path);
  // `path` made absolute with every link resolved (realpath / GetFinalPathNameByHandle, without
  // the "\\?\" prefix); `path` unchanged when that fails.
  virtual std::string resolvedPath(const std::string& path);
};

// What an item with these Windows file attributes and reparse tag is (the values of
// WIN32_FIND_DATA's dwFileAttributes and, for a reparse point, dwReserved0). Only a name-surrogate
// reparse point (symbolic link, junction, mount point) is a link. The others hold data (cloud
// placeholders, deduplicated or compressed files): each is the file or folder it looks like. The
// reparse points of the Linux subsystem's sockets, pipes and devices are other items.
FileKind windowsFileKind(uint32_t attributes, uint32_t reparseTag);

// The last element of a path (after its last "/" or "\", trailing separators ignored).
std::string baseName(const std::string& path);
// Whether the build's file system takes `name` to begin with `prefix`: ignoring letter case on
// Windows, exactly natively.
bool fileNameStartsWith(std::string_view name, std::string_view prefix);
// A path as a key that two paths share when the build's file system takes them for one (ASCII
// letters in lower case on Windows, the path itself natively).
std::string fileNameKey(std::string_view path);

}  // namespace tarnlink::platform
