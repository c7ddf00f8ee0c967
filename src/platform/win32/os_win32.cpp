#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

#include "platform/machine.hpp"
#include "platform/os.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wstr.hpp"

namespace tarnlink::os {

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

std::string resolvedPath(const std::string& path) {
  win32::Handle h(CreateFileW(win32::widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return path;
  std::wstring buf(512, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h.get(), buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
  }
  h.reset();
  if (n == 0 || n >= buf.size()) return path;
  buf.resize(n);
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0)
    buf = L"\\\\" + buf.substr(8);
  else if (buf.rfind(L"\\\\?\\", 0) == 0)
    buf = buf.substr(4);
  return win32::narrow(buf);
}

Error replaceFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win32::widen(from).c_str(), win32::widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Error("rename " + from + " " + to + ": " + win32::errorText(GetLastError()));
  return {};
}

}  // namespace tarnlink::os

#include <shellapi.h>
#include <shlobj.h>

namespace tarnlink::os {

using win32::Handle;

Result<std::string> readFile(const std::string& path) {
  Handle f(CreateFileW(win32::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return fail(ErrNotExist);
    return fail("open " + path + ": " + win32::errorText(e));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(f.get(), buf, sizeof buf, &got, nullptr)) return fail("read " + path + ": " + win32::errorText(GetLastError()));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

Error writePrivateFile(const std::string& path, std::string_view data) {
  // The data folder's own access rules apply (the user's profile, or the machine folder that the
  // installer locks down).
  Handle f(CreateFileW(win32::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (!f) return Error("open " + path + ": " + win32::errorText(GetLastError()));
  size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30)), put = 0;
    if (!WriteFile(f.get(), data.data() + done, chunk, &put, nullptr))
      return Error("write " + path + ": " + win32::errorText(GetLastError()));
    done += put;
  }
  if (!FlushFileBuffers(f.get())) return Error("sync " + path + ": " + win32::errorText(GetLastError()));
  return {};
}

Error makePrivateDirs(const std::string& path) {
  // SHCreateDirectoryExW creates the parents too.
  std::wstring w = win32::widen(path);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  int rc = SHCreateDirectoryExW(nullptr, w.c_str(), nullptr);
  if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS && rc != ERROR_FILE_EXISTS)
    return Error("mkdir " + path + ": " + win32::errorText(static_cast<DWORD>(rc)));
  return {};
}

Error checkWritableFolder(const std::string& path) {
  std::wstring w = win32::widen(path);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  DWORD attr = GetFileAttributesW(w.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return Error(win32::errorText(GetLastError()));
  if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) return Error("it is a file, not a folder");
  if (!w.empty() && w.back() != L'\\') w.push_back(L'\\');
  // One name per process, so two programs starting at once never remove each other's probe; the
  // system removes it when the handle closes.
  w += L".write-check-" + std::to_wstring(GetCurrentProcessId());
  Handle f(CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!f) return Error(win32::errorText(GetLastError()));
  return {};
}

std::string userConfigDir() {
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &p)) && p) out = win32::narrow(p);
  if (p) CoTaskMemFree(p);
  return out;
}

void returnLargeBlocks() {}

void setDPIAware() {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!user32) return;
  auto fn = reinterpret_cast<SetContext>(reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  // -4: DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2.
  if (fn) fn(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
}

std::vector<std::string> programArgs(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!argv) return out;
  for (int i = 1; i < n; ++i) out.push_back(win32::narrow(argv[i]));
  LocalFree(argv);
  return out;
}

}  // namespace tarnlink::os

namespace tarnlink::platform {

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

std::string hostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return {};
  return win32::narrow(std::wstring_view(buf, n));
}

}  // namespace tarnlink::platform
