#include "platform/win32/platform_win32.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "base/thread_annotations.hpp"
#include "platform/service.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wstr.hpp"
#include "platform/helpers.hpp"
#include "platform/system.hpp"
#include "platform/system_detail.hpp"

namespace tarnlink::platform::win32 {

using tarnlink::win32::errorText;
using tarnlink::win32::widen;

// ---- hooks -----------------------------------------------------------------------------------

namespace {

// The process's hook target (the App); the hook procedures cannot be handed a pointer.
std::atomic<HookSink*> gSink{nullptr};
HHOOK gMouseHook = nullptr, gKeyHook = nullptr;
base::Mutex gObserverMu;
std::function<void(const HookSeen&)> gObserver GUARDED_BY(gObserverMu);
std::atomic<bool> gObserving{false};

void observe(const HookSeen& s) {
  if (!gObserving.load(std::memory_order_relaxed)) return;
  base::MutexLock lk(gObserverMu);
  if (gObserver) gObserver(s);
}

// Both procedures are plain functions, made once for the whole process. Events this program
// injected (the marker) pass untouched; a fault inside the handler passes the event on.
//
// The hooks stay installed while another PC controls this one, although every event injected for
// the controller then passes through them (SendInput waits for every low-level hook, this one
// too): the local user's own mouse and keyboard must still work as always meanwhile (an edge push,
// the held-button count behind a drag and the drop zone, Ctrl+Alt+G and Ctrl+Alt+Home, keys held
// across a switch), and must be seen before they take effect. Raw input, the only other way to
// notice them, comes after the fact and is sent for every injected event as well: under Wine at
// no less CPU per event than this hook, and while any process reads it an injected move comes
// back once more without the marker, like the local user's own (the end-to-end figures show
// both). So our own events leave here before any work.
bool passAtOnce(uint64_t extraInfo) {
  return extraInfo == kInjectMarker && !gObserving.load(std::memory_order_relaxed);
}

LRESULT CALLBACK mouseProc(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION) {
    auto* ms = reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
    if (passAtOnce(ms->dwExtraInfo)) return CallNextHookEx(nullptr, code, wParam, lParam);
    HookSeen seen;
    seen.mouse = true;
    seen.message = uint32_t(wParam);
    seen.m = MouseHookEvent{ms->pt.x, ms->pt.y, uint32_t(ms->mouseData), uint64_t(ms->dwExtraInfo)};
    seen.passed = !dispatchMouseHook(gSink.load(), seen.message, seen.m);
    observe(seen);
    if (!seen.passed) return 1;
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK keyProc(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION) {
    auto* kb = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
    if (passAtOnce(kb->dwExtraInfo)) return CallNextHookEx(nullptr, code, wParam, lParam);
    HookSeen seen;
    seen.message = uint32_t(wParam);
    seen.k = KeyHookEvent{uint32_t(kb->vkCode), uint32_t(kb->scanCode), uint32_t(kb->flags), uint64_t(kb->dwExtraInfo)};
    seen.passed = !dispatchKeyHook(gSink.load(), seen.k);
    observe(seen);
    if (!seen.passed) return 1;
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace

void setHookObserver(std::function<void(const HookSeen&)> fn) {
  base::MutexLock lk(gObserverMu);
  gObserver = std::move(fn);
  gObserving = bool(gObserver);
}

Result<std::function<void()>> Win32Input::installHooks(HookSink& sink) {
  gSink = &sink;
  HMODULE self = GetModuleHandleW(nullptr);
  gMouseHook = SetWindowsHookExW(WH_MOUSE_LL, mouseProc, self, 0);
  if (!gMouseHook) {
    DWORD e = GetLastError();
    gSink = nullptr;
    return fail(errorText(e));
  }
  gKeyHook = SetWindowsHookExW(WH_KEYBOARD_LL, keyProc, self, 0);
  if (!gKeyHook) {
    DWORD e = GetLastError();
    UnhookWindowsHookEx(gMouseHook);
    gMouseHook = nullptr;
    gSink = nullptr;
    return fail(errorText(e));
  }
  return [] {
    if (gMouseHook) UnhookWindowsHookEx(gMouseHook);
    if (gKeyHook) UnhookWindowsHookEx(gKeyHook);
    gMouseHook = gKeyHook = nullptr;
    gSink = nullptr;
  };
}

// ---- injection and cursor --------------------------------------------------------------------

namespace {
INPUT toInput(const InputRecord& rec) {
  INPUT in{};
  if (rec.kind == InputRecord::Kind::Mouse) {
    in.type = INPUT_MOUSE;
    in.mi.dx = rec.dx;
    in.mi.dy = rec.dy;
    in.mi.mouseData = rec.mouseData;
    in.mi.dwFlags = rec.flags;
    in.mi.time = 0;
    in.mi.dwExtraInfo = ULONG_PTR(rec.extraInfo);
  } else {
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = rec.vk;
    in.ki.wScan = rec.scan;
    in.ki.dwFlags = rec.flags;
    in.ki.time = 0;
    in.ki.dwExtraInfo = ULONG_PTR(rec.extraInfo);
  }
  static_assert(sizeof(INPUT) == 40);
  return in;
}
}  // namespace

void Win32Input::sendInput(const InputRecord& rec) {
  INPUT in = toInput(rec);
  SendInput(1, &in, sizeof(INPUT));  // an injection Windows refuses is lost
}

void Win32Input::sendInputs(std::span<const InputRecord> recs) {
  if (recs.empty()) return;
  // Each reader thread keeps its own array, grown once.
  thread_local std::vector<INPUT> in;
  in.resize(recs.size());
  for (size_t i = 0; i < recs.size(); ++i) in[i] = toInput(recs[i]);
  SendInput(UINT(in.size()), in.data(), sizeof(INPUT));  // an injection Windows refuses is lost
}

void Win32Input::setCursorPos(int32_t x, int32_t y) { SetCursorPos(x, y); }

// ---- system cursors --------------------------------------------------------------------------

SystemCursors::Handle Win32Cursors::copyCursor(uint32_t id) {
  HCURSOR c = LoadCursorW(nullptr, MAKEINTRESOURCEW(id));
  if (!c) return 0;
  return Handle(CopyIcon(c));
}

SystemCursors::Handle Win32Cursors::createBlankCursor() {
  // 32 x 32 monochrome: AND mask all ones, XOR mask all zeros, so every pixel is transparent.
  static const auto andMask = [] {
    std::array<BYTE, 128> m;
    m.fill(0xFF);
    return m;
  }();
  static const BYTE xorMask[128] = {};
  return Handle(CreateCursor(GetModuleHandleW(nullptr), 0, 0, 32, 32, andMask.data(), xorMask));
}

bool Win32Cursors::setSystemCursor(Handle handle, uint32_t id) {
  return SetSystemCursor(reinterpret_cast<HCURSOR>(handle), id) != FALSE;
}

bool Win32Cursors::reloadCursorScheme() { return SystemParametersInfoW(SPI_SETCURSORS, 0, nullptr, 0) != FALSE; }

// ---- display ---------------------------------------------------------------------------------

ScreenMetrics Win32Display::metrics() {
  return ScreenMetrics{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                       GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN),
                       GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

namespace {
base::Mutex gEnumMu;  // one enumeration at a time: the callback fills this shared list
std::vector<MonitorRect> gEnumList;
BOOL CALLBACK monitorProc(HMONITOR, HDC, LPRECT r, LPARAM) {
  gEnumList.push_back(MonitorRect{r->left, r->top, r->right, r->bottom});
  return TRUE;
}
}  // namespace

std::vector<MonitorRect> Win32Display::monitors() {
  base::MutexLock lk(gEnumMu);
  gEnumList.clear();
  EnumDisplayMonitors(nullptr, nullptr, monitorProc, 0);
  return gEnumList;
}

// ---- tray window and message loop ------------------------------------------------------------

namespace {

base::Mutex gUiMu;
HWND gTray = nullptr;
MailHandler gMail;
// The shell's "TaskbarCreated" message (0 until registered), and the icon to add again on it.
UINT gTaskbarCreated = 0;
TrayIcon* gIconOps = nullptr;

LRESULT CALLBACK trayWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != 0 && msg == gTaskbarCreated) {
    // The shell restarted and forgot every icon.
    TrayIcon* ops;
    {
      base::MutexLock lk(gUiMu);
      ops = gIconOps;
    }
    if (ops) ops->addTrayIcon(uintptr_t(hwnd));
    return 0;
  }
  if (msg >= WM_USER + 1 && msg <= WM_USER + 0x7FFF) {
    MailHandler h;
    {
      base::MutexLock lk(gUiMu);
      h = gMail;
    }
    if (h) {
      try {
        h(msg, uintptr_t(wParam), intptr_t(lParam));
      } catch (...) {
      }
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

Error Win32Ui::createTrayWindow(bool icon, MailHandler handler) {
  {
    base::MutexLock lk(gUiMu);
    gMail = std::move(handler);
  }
  HWND h = tarnlink::win32::createHiddenWindow(L"TarnlinkTray", trayWndProc);
  if (!h) return Error(errorText(GetLastError()));
  gTaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  {
    base::MutexLock lk(gUiMu);
    gTray = h;
    gIconOps = icon ? tray_ : nullptr;
  }
  // Failures are not checked: the program runs on without an icon.
  if (icon && tray_) tray_->addTrayIcon(uintptr_t(h));
  return {};
}

uintptr_t Win32Ui::trayWindow() {
  base::MutexLock lk(gUiMu);
  return uintptr_t(gTray);
}

bool Win32Ui::post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  HWND h;
  {
    base::MutexLock lk(gUiMu);
    h = gTray;
  }
  return h && PostMessageW(h, msg, WPARAM(wParam), LPARAM(lParam));
}

void Win32Ui::runLoop() { tarnlink::win32::runMessageLoop(); }

void Win32Ui::quitLoop() { PostQuitMessage(0); }

void Win32Ui::destroyTrayWindow() {
  HWND h;
  TrayIcon* ops;
  {
    base::MutexLock lk(gUiMu);
    h = gTray;
    ops = gIconOps;
    gTray = nullptr;
    gMail = nullptr;
    gIconOps = nullptr;
  }
  if (h && ops) ops->removeTrayIcon(uintptr_t(h));
  if (h) DestroyWindow(h);
}

int Win32Ui::messageBox(const std::string& title, const std::string& text, uint32_t flags) {
  return MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), flags | MB_SETFOREGROUND);
}

void Win32Ui::tell(const std::string& text) {
  MessageBoxW(nullptr, widen(text).c_str(), L"Tarnlink", MB_ICONINFORMATION | MB_SETFOREGROUND);
}

void Win32Ui::shellOpen(const std::string& target) {
  ShellExecuteW(nullptr, L"open", widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void Win32Ui::openSettingsWindow(const std::string& url) {
  sys::ChildTools& tools = sys::detail::systemTools();
  openSettingsWindowWith(
      url, programForWindows(sys::detail::systemRegistry(), sys::detail::systemLocations()),
      [&tools](const std::string& program, const std::vector<std::string>& args) {
        return tools.startProgram(program, args);
      },
      [this](const std::string& u) { shellOpen(u); });
}

// ---- process ---------------------------------------------------------------------------------

bool Win32Process::acquireSingleInstance(bool wait, const std::string&) {
  if (mutex_) return true;
  for (int attempt = 0;; ++attempt) {
    tarnlink::win32::Handle h(CreateMutexW(nullptr, FALSE, L"Local\\Tarnlink.SingleInstance"));
    DWORD e = GetLastError();
    if (h && e != ERROR_ALREADY_EXISTS) {
      mutex_ = std::move(h);
      return true;
    }
    if (!wait || attempt >= 41) return false;
    Sleep(500);
  }
}

void Win32Process::releaseSingleInstance() { mutex_.reset(); }

void Win32Process::boostResponsiveness() {
  struct PowerThrottling {
    ULONG Version, ControlMask, StateMask;
  } state{1, 1, 0};  // execution-speed throttling off
  using SetInfo = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
  if (auto fn = reinterpret_cast<SetInfo>(
          reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetProcessInformation"))))
    fn(GetCurrentProcess(), 4, &state, sizeof(state));
  SetPriorityClass(GetCurrentProcess(), ABOVE_NORMAL_PRIORITY_CLASS);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
}

sys::OsVersion Win32Process::osVersion() {
  // RtlGetVersion tells the truth where GetVersionEx is shimmed by the compatibility manifest.
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (fn) (void)fn(&info);
  }
  return sys::OsVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
}

int Win32Process::usableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process) {
    int n = 0;
    for (DWORD_PTR m = process; m; m &= m - 1) ++n;
    return n;
  }
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  return si.dwNumberOfProcessors ? int(si.dwNumberOfProcessors) : 1;
}

// ---- factory ---------------------------------------------------------------------------------

Win32Platform::Win32Platform() {
  platform.input = &input;
  platform.cursors = &cursors;
  platform.display = &display;
  platform.ui = &ui;
  platform.process = &process;
  platform.files = &files;
  platform.clipboard = &clipboard;
  platform.services = &sys::detail::systemServiceControl();
  platform.tools = &sys::detail::systemTools();
  platform.registry = &sys::detail::systemRegistry();
  platform.locations = &sys::detail::systemLocations();
  platform.tray = &tray;
  platform.zone = &zone;
  ui.setTray(&tray);
  platform.agentSide = &agentSide;
  platform.http = &programs.http;
  platform.helpers = &programs.helpers;
  platform.serviceHost = &programs.serviceHost;
}

}  // namespace tarnlink::platform::win32

namespace tarnlink::platform {
std::unique_ptr<PlatformHost> makePlatform(const PlatformOptions&) {
  return std::make_unique<win32::Win32Platform>();
}
}  // namespace tarnlink::platform
