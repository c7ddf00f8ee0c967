#include "platform/win32/files_win32.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <wtsapi32.h>

#include "base/path.hpp"
#include "platform/os.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wstr.hpp"

namespace tarnlink::platform::win32 {

using tarnlink::win32::errorText;
using tarnlink::win32::FindHandle;
using tarnlink::win32::Handle;
using tarnlink::win32::narrow;
using tarnlink::win32::widen;

namespace {

Error winError(std::string_view op, const std::string& path, DWORD code) {
  std::string prefix = std::string(op) + " " + path;
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return ErrFileExists.wrap(prefix);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ErrNotExist.wrap(prefix);
  return Error(prefix + ": " + errorText(code));
}

// `tag`: the reparse tag of a reparse point (0 otherwise).
FileInfo infoOf(DWORD attrs, DWORD tag, DWORD sizeHigh, DWORD sizeLow) {
  FileInfo fi;
  fi.kind = windowsFileKind(attrs, tag);
  if (fi.kind == FileKind::File) fi.size = int64_t((uint64_t(sizeHigh) << 32) | sizeLow);
  return fi;
}

// The reparse tag of the reparse point `name` itself. One whose tag cannot be read counts as a
// link: it is then neither followed nor sent.
DWORD reparseTagOf(const std::wstring& name) {
  WIN32_FIND_DATAW fd{};
  FindHandle h(FindFirstFileExW(name.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0));
  if (!h) return IO_REPARSE_TAG_SYMLINK;
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? fd.dwReserved0 : IO_REPARSE_TAG_SYMLINK;
}

DWORD thisSession() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = WTSGetActiveConsoleSessionId();
  return session;
}

std::string knownDownloads(HANDLE token) {
  PWSTR p = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_Downloads, 0, token, &p);
  std::string out;
  if (SUCCEEDED(hr) && p) out = narrow(p);
  if (p) CoTaskMemFree(p);
  return out;
}

class Reader final : public FileReader {
 public:
  Reader(Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    DWORD want = DWORD(std::min<size_t>(buf.size(), 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h_.get(), buf.data(), want, &got, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) return size_t(0);
      return std::unexpected(winError("read", path_, code));
    }
    return size_t(got);
  }

 private:
  Handle h_;
  std::string path_;
};

class Writer final : public FileWriter {
 public:
  Writer(Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}
  Error write(std::span<const std::byte> buf) override {
    if (!h_) return Error("write " + path_ + ": file already closed");
    while (!buf.empty()) {
      DWORD n = DWORD(std::min<size_t>(buf.size(), 1u << 30));
      DWORD done = 0;
      if (!WriteFile(h_.get(), buf.data(), n, &done, nullptr)) return winError("write", path_, GetLastError());
      buf = buf.subspan(done);
    }
    return {};
  }
  Error close() override {
    if (!h_) return {};
    // Closed here rather than by the owner, so that what closing reports reaches the caller.
    if (!CloseHandle(h_.release())) return winError("close", path_, GetLastError());
    return {};
  }

 private:
  Handle h_;
  std::string path_;
};

}  // namespace

std::wstring fileName(const std::string& path) {
  std::wstring w = widen(path);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  if (w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0) return w;
  if (w.size() >= 3 && w[1] == L':' && w[2] == L'\\') return L"\\\\?\\" + w;
  if (w.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + w.substr(2);
  return w;
}

std::string Win32Files::userDownloads(bool consoleUser) {
  if (consoleUser) {
    Handle token;
    if (!WTSQueryUserToken(thisSession(), token.put())) return {};
    return knownDownloads(token.get());
  }
  std::string d = knownDownloads(nullptr);
  if (!d.empty()) return d;
  auto home = os::getEnv("USERPROFILE");
  if (!home || home->empty()) return {};
  return joinPath({*home, "Downloads"});
}

Result<std::function<void()>> Win32Files::impersonateConsoleUser() {
  Handle token;
  if (!WTSQueryUserToken(thisSession(), token.put())) return std::unexpected(ErrNobodySignedIn);
  if (!ImpersonateLoggedOnUser(token.get()))
    return std::unexpected(Error("impersonate the signed-in user: " + errorText(GetLastError())));
  return std::function<void()>([held = std::make_shared<Handle>(std::move(token))] {
    RevertToSelf();
    held->reset();
  });
}

void Win32Files::openFolder(const std::string& folder, const std::vector<std::string>& items) {
  // With one item that is there, Explorer opens its folder with it selected; otherwise the folder
  // itself when it is one. Nothing is opened for a path that is gone.
  if (items.size() == 1 && GetFileAttributesW(fileName(items[0]).c_str()) != INVALID_FILE_ATTRIBUTES) {
    std::wstring args = L"/select,\"" + widen(items[0]) + L"\"";
    auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", L"explorer.exe", args.c_str(), nullptr, SW_SHOWNORMAL));
    if (r > 32) return;
  }
  DWORD a = GetFileAttributesW(fileName(folder).c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return;
  ShellExecuteW(nullptr, L"open", widen(folder).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

Result<FileInfo> Win32Files::stat(const std::string& path, bool followLink) {
  std::wstring name = fileName(path);
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &a))
    return std::unexpected(winError("stat", path, GetLastError()));
  if (!(a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return infoOf(a.dwFileAttributes, 0, a.nFileSizeHigh, a.nFileSizeLow);
  // A reparse point: a link only when it names another item; a cloud placeholder or a
  // deduplicated file is data.
  DWORD tag = reparseTagOf(name);
  FileInfo self = infoOf(a.dwFileAttributes, tag, a.nFileSizeHigh, a.nFileSizeLow);
  if (self.kind != FileKind::Link || !followLink) return self;
  // A link that was chosen itself: what it points to.
  Handle h(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::unexpected(winError("stat", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION bi{};
  BOOL ok = GetFileInformationByHandle(h.get(), &bi);
  DWORD code = GetLastError();
  if (!ok) return std::unexpected(winError("stat", path, code));
  return infoOf(bi.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_REPARSE_POINT), 0, bi.nFileSizeHigh, bi.nFileSizeLow);
}

Result<std::vector<DirItem>> Win32Files::list(const std::string& dir) {
  std::wstring pattern = fileName(dir);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd{};
  FindHandle h(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0));
  if (!h) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::vector<DirItem>{};  // nothing at all, not even "."
    return std::unexpected(winError("open", dir, code));
  }
  std::vector<DirItem> out;
  do {
    std::wstring_view n = fd.cFileName;
    if (n == L"." || n == L"..") continue;
    DWORD tag = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? fd.dwReserved0 : 0;
    out.push_back({narrow(n), infoOf(fd.dwFileAttributes, tag, fd.nFileSizeHigh, fd.nFileSizeLow)});
  } while (FindNextFileW(h.get(), &fd));
  return out;
}

Result<std::unique_ptr<FileReader>> Win32Files::openRead(const std::string& path) {
  Handle h(CreateFileW(fileName(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) return std::unexpected(winError("open", path, GetLastError()));
  return std::make_unique<Reader>(std::move(h), path);
}

Result<std::unique_ptr<FileWriter>> Win32Files::createFile(const std::string& path, bool exclusive) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link or junction planted at this name is opened itself (and
  // refused below), never followed.
  Handle h(CreateFileW(fileName(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       exclusive ? CREATE_NEW : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr));
  if (!h) return std::unexpected(winError("open", path, GetLastError()));
  if (!exclusive) {
    BY_HANDLE_FILE_INFORMATION bi{};
    if (!GetFileInformationByHandle(h.get(), &bi) ||
        (bi.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
      return std::unexpected(Error("open " + path + ": not a regular file"));
    if (!SetEndOfFile(h.get())) return std::unexpected(winError("truncate", path, GetLastError()));
  }
  return std::make_unique<Writer>(std::move(h), path);
}

Error Win32Files::makeDir(const std::string& path) {
  if (!CreateDirectoryW(fileName(path).c_str(), nullptr)) return winError("mkdir", path, GetLastError());
  return {};
}

Error Win32Files::makeDirs(const std::string& path) {
  std::string p = path;
  for (auto& c : p)
    if (c == '/') c = '\\';
  while (p.size() > 3 && p.back() == '\\') p.pop_back();
  // The first element that can be created: after "C:\" or "\\server\share\".
  size_t start = 0;
  if (p.size() >= 3 && p[1] == ':' && p[2] == '\\') {
    start = 3;
  } else if (p.rfind("\\\\", 0) == 0) {
    size_t server = p.find('\\', 2);
    size_t share = server == std::string::npos ? std::string::npos : p.find('\\', server + 1);
    start = share == std::string::npos ? p.size() : share + 1;
  }
  for (size_t i = start; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '\\') continue;
    if (i == start) continue;
    std::string prefix = p.substr(0, i);
    std::wstring w = fileName(prefix);
    if (CreateDirectoryW(w.c_str(), nullptr)) continue;
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
      DWORD a = GetFileAttributesW(w.c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) continue;
    }
    return Error("mkdir " + prefix + ": " + errorText(code));
  }
  return {};
}

Error Win32Files::rename(const std::string& from, const std::string& to, bool replace) {
  if (!MoveFileExW(fileName(from).c_str(), fileName(to).c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0))
    return winError("rename", from + " " + to, GetLastError());
  return {};
}

// A Windows program file needs no mode of its own to run: its folder's rights apply.
Error Win32Files::copyMode(const std::string&, const std::string&) { return {}; }

Error Win32Files::removeFile(const std::string& path) {
  if (!DeleteFileW(fileName(path).c_str())) return winError("remove", path, GetLastError());
  return {};
}

}  // namespace tarnlink::platform::win32
