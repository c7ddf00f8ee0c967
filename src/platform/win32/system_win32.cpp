// Child tools, elevation, ending other copies, file copies and the locations on Windows.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <thread>

#include "base/path.hpp"
#include "base/thread_annotations.hpp"
#include "platform/os.hpp"
#include "platform/system.hpp"
#include "platform/system_detail.hpp"
#include "platform/win32/wstr.hpp"

namespace tarnlink::sys {

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  bool valid() const { return h && h != INVALID_HANDLE_VALUE; }
};

bool isFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring systemDirectory() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return n && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

std::wstring windowsDirectory() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemWindowsDirectoryW(buf, MAX_PATH);
  return n && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

// The full path of a tool. A bare name is looked up in the system folders first, then in the
// absolute folders of PATH; never in the current folder or the program's own folder, where a
// downloaded file could stand in for a system tool.
std::wstring resolveTool(const std::string& program) {
  std::wstring w = win32::widen(program);
  if (w.find_first_of(L"\\/:") != std::wstring::npos) return w;
  std::wstring sys = systemDirectory(), win = windowsDirectory();
  for (const std::wstring& dir : {sys, win, sys + L"\\WindowsPowerShell\\v1.0"}) {
    if (dir.empty()) continue;
    std::wstring p = dir + L"\\" + w;
    if (isFile(p)) return p;
  }
  std::string path = os::getEnv("PATH").value_or("");
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(';', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (isAbsoluteWindowsPath(dir)) {
      std::wstring p = win32::widen(dir) + L"\\" + w;
      if (isFile(p)) return p;
    }
    i = j + 1;
  }
  return {};
}

// Handles are made inheritable only while one child is being created, so that a tool started by
// another thread at the same time cannot inherit (and hold open) this child's pipe.
base::Mutex spawnMutex;

struct Child {
  Handle process;
  std::string error;
};

// Creates the child hidden with CREATE_NO_WINDOW (unless `shown`: then as an ordinary program whose
// windows show as it chooses); `out` (may be null) receives its standard output
// and error, its input is the null device.
Child createChildLine(const std::string& program, const std::string& commandLineText, HANDLE out,
                      bool shown = false) {
  Child c;
  std::wstring app = resolveTool(program);
  if (app.empty()) {
    c.error = "not found in the system folders or PATH";
    return c;
  }
  std::wstring line = win32::widen(commandLineText);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = shown ? 0 : STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = shown ? SW_SHOWDEFAULT : SW_HIDE;
  DWORD flags = (shown ? 0 : CREATE_NO_WINDOW) | CREATE_UNICODE_ENVIRONMENT;
  BOOL inherit = FALSE;

  base::MutexLock lock(spawnMutex);
  Handle nul, childOut;
  std::vector<char> attrBuf;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
  HANDLE inherited[2];
  if (out) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    nul.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    HANDLE dup = nullptr;
    if (!nul.valid() || !DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &dup, 0, TRUE,
                                         DUPLICATE_SAME_ACCESS)) {
      c.error = win32::errorText(GetLastError());
      return c;
    }
    childOut.h = dup;
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.h;
    si.StartupInfo.hStdOutput = childOut.h;
    si.StartupInfo.hStdError = childOut.h;
    inherit = TRUE;
    // Where the system supports it, also name the only two handles the child may inherit.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrBuf.resize(size);
    attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    inherited[0] = nul.h;
    inherited[1] = childOut.h;
    if (size && InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
        UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                  nullptr)) {
      si.lpAttributeList = attrs;
      si.StartupInfo.cb = sizeof(STARTUPINFOEXW);
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    } else {
      attrs = nullptr;
      si.StartupInfo.cb = sizeof(STARTUPINFOW);
    }
  }
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                           &si.StartupInfo, &pi);
  DWORD err = GetLastError();
  if (si.lpAttributeList) DeleteProcThreadAttributeList(si.lpAttributeList);
  nul.reset();
  childOut.reset();
  lock.unlock();
  if (!ok) {
    c.error = win32::errorText(err);
    return c;
  }
  CloseHandle(pi.hThread);
  c.process.h = pi.hProcess;
  return c;
}

Child createChild(const std::string& program, const std::vector<std::string>& args, HANDLE out) {
  return createChildLine(program, commandLine(program, args), out);
}

bool validUtf8(const std::string& s) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0) > 0;
}

// Console tools write in the OEM code page when their output is a pipe; keep UTF-8 as it is.
std::string toolText(const std::string& bytes) {
  if (bytes.empty() || validUtf8(bytes)) return bytes;
  int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
  return win32::narrow(w);
}

uint32_t parentProcessId() {
  DWORD self = GetCurrentProcessId(), parent = 0;
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap.h, &e); more; more = Process32NextW(snap.h, &e)) {
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      break;
    }
  }
  return parent;
}

// Ends the processes of our image names that are still running, but for `self` and `parent`, and
// waits up to 2 s for each to go. Those that cannot be opened for ending are left.
void endRemainingInstances(uint32_t self, uint32_t parent) {
  std::vector<DWORD> pids;
  {
    Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.valid()) return;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap.h, &e); more; more = Process32NextW(snap.h, &e)) {
      if (e.th32ProcessID == self || e.th32ProcessID == parent || e.th32ProcessID == 0) continue;
      if (isOtherInstanceImage(win32::narrow(e.szExeFile))) pids.push_back(e.th32ProcessID);
    }
  }
  for (DWORD pid : pids) {
    Handle p(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (!p.valid()) continue;
    if (TerminateProcess(p.h, 1)) WaitForSingleObject(p.h, 2000);
  }
}

RunResult runTool(const std::string& program, const std::vector<std::string>& args) {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return detail::startFailed(program, win32::errorText(GetLastError()));
  Handle readEnd(r), writeEnd(w);
  Child c = createChild(program, args, writeEnd.h);
  writeEnd.reset();
  if (!c.process.valid()) return detail::startFailed(program, c.error);

  std::string bytes;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd.h, buf, sizeof buf, &n, nullptr) && n > 0) bytes.append(buf, n);
  WaitForSingleObject(c.process.h, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(c.process.h, &code)) code = static_cast<DWORD>(-1);
  return detail::finishRun(program, static_cast<int>(code), toolText(bytes));
}

Error started(const std::string& program, const Child& c) {
  if (!c.process.valid()) return Error(program + ": cannot start: " + c.error);
  return {};
}

class Win32ChildTools final : public ChildTools {
 public:
  RunResult run(const std::string& program, const std::vector<std::string>& args) override {
    return runTool(program, args);
  }

  Error startDetached(const std::string& program, const std::vector<std::string>& args) override {
    return started(program, createChild(program, args, nullptr));
  }

  Error startDetachedCommandLine(const std::string& program, const std::string& line) override {
    return started(program, createChildLine(program, line, nullptr));
  }

  Error startProgram(const std::string& program, const std::vector<std::string>& args) override {
    return started(program, createChildLine(program, commandLine(program, args), nullptr, true));
  }

  int runElevated(const std::string& parameters) override { return runElevatedFile(os::programFilePath(), parameters); }

  int runElevatedFile(const std::string& program, const std::string& parameters) override {
    std::wstring file = win32::widen(program);
    std::wstring params = win32::widen(parameters);
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    sei.fMask = SEE_MASK_NOCLOSEPROCESS;
    sei.lpVerb = L"runas";
    sei.lpFile = file.c_str();
    sei.lpParameters = params.c_str();
    sei.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&sei) || !sei.hProcess) return -1;
    Handle process(sei.hProcess);
    WaitForSingleObject(process.h, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.h, &code)) return -1;
    return static_cast<int>(code);
  }

  void killOtherInstances() override {
    uint32_t self = GetCurrentProcessId(), parent = parentProcessId();
    for (const auto& image : otherInstanceImages()) (void)runTool("taskkill.exe", taskkillArgs(image, self, parent));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    endRemainingInstances(self, parent);
  }

  Error copyFile(const std::string& source, const std::string& destination) override {
    return copyFileWithRetry(source, destination, 15, std::chrono::milliseconds(400));
  }

  void notifyAssociationsChanged() override { SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr); }

  bool isUserAnAdmin() override { return IsUserAnAdmin() != FALSE; }
};

// The folder variables as the environment has them; this build installs itself as the service.
class Win32Locations final : public Locations {
 public:
  FolderVariables folderVariables() override { return folderVariablesFromEnvironment(); }
  std::string programFile() override { return os::programFilePath(); }
  bool offersInstallation() override { return true; }
  // The Run entry, the Start-menu shortcut and the Explorer "Send to" menu are Windows' own.
  DesktopOffers desktopOffers() override { return {.startAtSignIn = true, .startMenu = true, .sendMenu = true}; }
  std::string machineDataDir() override {
    std::string base = os::getEnv("ProgramData").value_or("");
    return base.empty() ? std::string("C:\\ProgramData\\Tarnlink") : joinPath({base, "Tarnlink"});
  }
};

}  // namespace

ChildTools& detail::systemTools() {
  static Win32ChildTools tools;
  return tools;
}

Locations& detail::systemLocations() {
  static Win32Locations locations;
  return locations;
}

namespace detail {

Error copyContents(const std::string& source, const std::string& destination) {
  Handle in(CreateFileW(win32::widen(source).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.valid()) return Error("open " + source + ": " + win32::errorText(GetLastError()));
  Handle out(CreateFileW(win32::widen(destination).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.valid()) return Error("open " + destination + ": " + win32::errorText(GetLastError()));
  std::vector<char> buf(256 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in.h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
      return Error("read " + source + ": " + win32::errorText(GetLastError()));
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(out.h, buf.data(), got, &put, nullptr) || put != got)
      return Error("write " + destination + ": " + win32::errorText(GetLastError()));
  }
  if (!FlushFileBuffers(out.h)) return Error("write " + destination + ": " + win32::errorText(GetLastError()));
  HANDLE h = out.h;
  out.h = nullptr;
  if (!CloseHandle(h)) return Error("write " + destination + ": " + win32::errorText(GetLastError()));
  return {};
}

void removeFile(const std::string& path) { DeleteFileW(win32::widen(path).c_str()); }

}  // namespace detail

}  // namespace tarnlink::sys
