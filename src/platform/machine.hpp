// The two facts of the machine that the pure rules of every layer read where no Platform is at
// hand: the cryptographically secure random source (the peer protocol's keys and nonces, the
// settings' identifiers) and the host name (the default name of this PC in the settings). Neither
// changes anything on the machine, and neither has a state a test would set; everything else the
// program asks of the OS goes through the Platform (platform.hpp). Implemented with the layer's
// other primitives in win32/os_win32.cpp and headless/os_posix.cpp.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace tarnlink::platform {

// Fills `out` from the OS's cryptographically secure source (BCryptGenRandom / getrandom).
// Aborts the process if the source fails: nothing secure can be done without it.
void randomBytes(std::span<std::byte> out);

// The computer's host name as the system reports it; empty when unknown.
std::string hostName();

}  // namespace tarnlink::platform
