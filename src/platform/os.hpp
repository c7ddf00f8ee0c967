// The few operating-system primitives that the pure libraries (config, proto, log) need.
// Implemented in win32/os_win32.cpp and headless/os_posix.cpp; everything else the engine asks of
// the OS goes through the platform seam (platform.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"

namespace tarnlink::os {

// Fills `out` from the OS's cryptographically secure source (BCryptGenRandom / getrandom).
// Aborts the process if the source fails: nothing secure can be done without it.
void randomBytes(std::span<std::byte> out);

// A variable of the process environment; nullopt when unset.
std::optional<std::string> getEnv(const std::string& name);

// Full path of the running program file (UTF-8).
std::string programFilePath();

// Renames `from` over `to`, replacing `to` if it exists (MoveFileEx with REPLACE_EXISTING on Windows).
Error replaceFile(const std::string& from, const std::string& to);

// True on the Windows build.
constexpr bool isWindows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

}  // namespace tarnlink::os
