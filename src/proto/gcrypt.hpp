// One-time start of libgcrypt, shared by every library that uses it (proto, update). Header-only so
// that both libraries share the same once-flag without depending on each other.
#pragma once

#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tarnlink::crypto {

// Starts libgcrypt once per process; safe to call from any thread, any number of times.
// Keys live in ordinary memory, so the secure-memory pool (and its warnings) is switched off.
inline void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    if (!gcry_check_version(GCRYPT_VERSION)) {
      std::fprintf(stderr, "libgcrypt is older than the version the program was built with\n");
      std::abort();
    }
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// A failure that cannot happen with valid parameters: the program cannot go on safely.
[[noreturn]] inline void fatal(const char* what, gcry_error_t err) {
  std::fprintf(stderr, "fatal: %s: %s\n", what, gcry_strerror(err));
  std::abort();
}

}  // namespace tarnlink::crypto
