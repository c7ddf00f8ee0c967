#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

#include "platform/os.hpp"
#include "platform/win32/wstr.hpp"

namespace tarnlink::os {

void randomBytes(std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(out.size() - done, 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      std::fprintf(stderr, "random source failed: 0x%08lx\n", static_cast<unsigned long>(st));
      std::abort();
    }
    done += chunk;
  }
}

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring w = win32::widen(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring v(n, L'\0');
  DWORD got = GetEnvironmentVariableW(w.c_str(), v.data(), n);
  v.resize(got);
  return win32::narrow(v);
}

std::string programFilePath() {
  std::wstring buf(512, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return win32::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Error replaceFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win32::widen(from).c_str(), win32::widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Error("rename " + from + " " + to + ": " + win32::errorText(GetLastError()));
  return {};
}

}  // namespace tarnlink::os
