// The platform layer's own primitives, implemented in win32/os_win32.cpp and headless/os_posix.cpp.
// Only platform/ (and the platform's tests) include this: the rest of the program reaches them
// through the Platform (Files, Locations), machine.hpp (the random source, the host name) and
// start.hpp (main's first step).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnlink::os {

// A variable of the process environment; nullopt when unset.
std::optional<std::string> getEnv(const std::string& name);

// Full path of the running program file (UTF-8).
std::string programFilePath();

// `path` made absolute with every link resolved (realpath / GetFinalPathNameByHandle, without the
// "\\?\" prefix); `path` unchanged when that fails.
std::string resolvedPath(const std::string& path);

// Renames `from` over `to`, replacing `to` if it exists (MoveFileEx with REPLACE_EXISTING on Windows).
Error replaceFile(const std::string& from, const std::string& to);

// The whole content of a file; ErrNotExist (base/error.hpp) when it is missing.
Result<std::string> readFile(const std::string& path);

// Creates or truncates `path` and writes `data` to it, readable and writable by the owner only
// (0600 natively, also when the file existed), and flushes it to the disk before returning, so a
// later rename never exposes a half-written file.
Error writePrivateFile(const std::string& path, std::string_view data);

// Creates the folder and its parents; the folder itself is made owner-only natively (0700).
Error makePrivateDirs(const std::string& path);

// Whether files can be created in the folder `path`: empty, or an error whose text is the reason
// alone, as the system words it ("Permission denied", "Read-only file system"); a file that
// stands where the folder should be gives "it is a file, not a folder". A probe file is
// created and removed again.
Error checkWritableFolder(const std::string& path);

// The user's configuration folder as the system reports it (the roaming application data folder
// on Windows; $XDG_CONFIG_HOME or ~/.config natively); empty when unknown.
std::string userConfigDir();

// Per-monitor DPI awareness (v2) for the process when the system offers it; nothing natively.
void setDPIAware();

// Blocks of 128 KiB and more come straight from the system and go back to it when freed, so the
// memory that connections held is returned once they close (natively the allocator would
// otherwise raise that limit after the first large block and keep freed ones for reuse). The
// Windows heap does so by itself.
void returnLargeBlocks();

// The program's command-line arguments after the program name, as UTF-8. On Windows they come
// from the process's own command line (argc/argv are ignored there); natively from argv.
std::vector<std::string> programArgs(int argc, char** argv);

// True on the Windows build.
constexpr bool isWindows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

}  // namespace tarnlink::os
