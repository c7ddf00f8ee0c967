#include "platform/win32/helpers_win32.hpp"

#include <dwmapi.h>
#include <shellapi.h>

#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "base/path.hpp"
#include "base/thread_annotations.hpp"
#include "base/version.hpp"
#include "platform/os.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "platform/system_detail.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wstr.hpp"

namespace tarnlink::platform {

namespace {
// A program the user sees, started without waiting (the settings window, Edge in app mode).
Error startProgram(const std::string& program, const std::vector<std::string>& args) {
  return sys::detail::systemTools().startProgram(program, args);
}
}  // namespace

// ---- locks ------------------------------------------------------------------------------------

namespace {

class MutexLock : public SessionLock {
 public:
  explicit MutexLock(tarnlink::win32::Handle h) : h_(std::move(h)) {}

 private:
  tarnlink::win32::Handle h_;
};

}  // namespace

std::unique_ptr<SessionLock> trySessionLock(std::string_view name) {
  std::wstring full = L"Local\\" + tarnlink::win32::widen(name);
  tarnlink::win32::Handle h(CreateMutexW(nullptr, FALSE, full.c_str()));
  DWORD e = GetLastError();
  if (!h || e == ERROR_ALREADY_EXISTS) return nullptr;
  return std::make_unique<MutexLock>(std::move(h));
}

namespace win32 {

using tarnlink::win32::errorText;
using tarnlink::win32::widen;

// ---- the helper's window ------------------------------------------------------------------------

namespace {

LRESULT CALLBACK helperWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* host = reinterpret_cast<Win32TrayHost*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (host) return host->handle(hwnd, msg, wParam, lParam);
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

Win32TrayHost::~Win32TrayHost() {
  removeIcon();
  if (hwnd_) DestroyWindow(hwnd_);
}

Error Win32TrayHost::create(IconClick onClick) {
  onClick_ = std::move(onClick);
  hwnd_ = tarnlink::win32::createHiddenWindow(L"TarnlinkTrayHelper", helperWndProc, this);
  if (!hwnd_) return Error(errorText(GetLastError()));
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  {
    base::MutexLock lk(mu_);
    tip_ = trayTip(kVersion);
  }
  addIcon();
  return {};
}

bool Win32TrayHost::addIcon() {
  base::MutexLock lk(mu_);
  if (!tray_.addTrayIcon(uintptr_t(hwnd_))) return false;
  present_ = true;
  acceptedTip_ = trayTip(kVersion);
  // After a shell restart the icon comes back with the tip it had, not the first one.
  if (tip_ != acceptedTip_ && tray_.setTrayTip(uintptr_t(hwnd_), tip_)) acceptedTip_ = tip_;
  return true;
}

void Win32TrayHost::setTip(const std::string& text) {
  base::MutexLock lk(mu_);
  tip_ = text;
  if (present_ && tray_.setTrayTip(uintptr_t(hwnd_), text)) acceptedTip_ = text;
}

void Win32TrayHost::showBalloon(const std::string& title, const std::string& text) {
  base::MutexLock lk(mu_);
  if (present_) tray_.showBalloon(uintptr_t(hwnd_), title, text);
}

void Win32TrayHost::removeIcon() {
  base::MutexLock lk(mu_);
  if (!present_) return;
  tray_.removeTrayIcon(uintptr_t(hwnd_));
  present_ = false;
}

std::string Win32TrayHost::acceptedTip() const {
  base::MutexLock lk(mu_);
  return acceptedTip_;
}

bool Win32TrayHost::iconPresent() const {
  base::MutexLock lk(mu_);
  return present_;
}

uint32_t Win32TrayHost::showMenu(const std::vector<MenuItem>& items) { return tray_.trackMenu(uintptr_t(hwnd_), items); }

void Win32TrayHost::runLoop() { tarnlink::win32::runMessageLoop(); }

void Win32TrayHost::postQuit() {
  if (hwnd_) PostMessageW(hwnd_, wmQuit, 0, 0);
}

LRESULT Win32TrayHost::handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == wmTrayIcon) {
    if (onClick_) {
      try {
        onClick_(LOWORD(lParam));
      } catch (...) {
      }
    }
    return 0;
  }
  if (msg == wmQuit) {
    PostQuitMessage(0);
    return 0;
  }
  if (taskbarCreated_ != 0 && msg == taskbarCreated_) {
    // The shell restarted and forgot every icon.
    {
      base::MutexLock lk(mu_);
      present_ = false;
    }
    addIcon();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace win32

std::unique_ptr<TrayHost> makeTrayHost() { return std::make_unique<win32::Win32TrayHost>(); }

// ---- the settings window ------------------------------------------------------------------------

namespace {

// The window process's state: one window per process, all of it on the UI thread except the
// one-shot fallback flag, which the version watcher never touches but which is cheap to keep atomic.
struct WindowState {
  std::wstring url;
  std::string urlText;
  HWND hwnd = nullptr;
  void* controller = nullptr;  // ICoreWebView2Controller, kept for the life of the window
  std::atomic<bool> fellBack{false};
};
WindowState gWin;

// Calls the COM method in `slot` of `object`'s method table with `object` first.
template <class... A>
HRESULT call(void* object, size_t slot, A... args) {
  using Method = HRESULT(STDMETHODCALLTYPE*)(void*, A...);
  void** table = *static_cast<void***>(object);
  return reinterpret_cast<Method>(table[slot])(object, args...);
}

constexpr size_t kAddRef = 1, kRelease = 2;
// ICoreWebView2Environment
constexpr size_t kCreateController = 3;
// ICoreWebView2Controller
constexpr size_t kPutIsVisible = 4, kPutBounds = 6, kNotifyParentMoved = 23, kClose = 24, kGetWebView = 25;
// ICoreWebView2
constexpr size_t kGetSettings = 3, kNavigate = 5;
// ICoreWebView2Settings
constexpr size_t kPutStatusBar = 10, kPutDevTools = 12, kPutContextMenus = 14, kPutZoomControl = 18;

void shellOpenURL(const std::string& url) {
  ShellExecuteW(nullptr, L"open", tarnlink::win32::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void openAppStyle(const std::string& url) {
  openAppStyleBrowser(sys::detail::systemRegistry(), fileExists, url, startProgram, shellOpenURL);
}

void wvFail() {
  if (gWin.fellBack.exchange(true)) return;
  logf("The settings window has no WebView2; opening the dashboard in the browser");
  openAppStyle(gWin.urlText);
  if (gWin.hwnd) PostMessageW(gWin.hwnd, WM_CLOSE, 0, 0);
}

void wvResize() {
  if (!gWin.controller || !gWin.hwnd) return;
  RECT rc{};
  GetClientRect(gWin.hwnd, &rc);
  call(gWin.controller, kPutBounds, rc);
}

// A completion handler: QueryInterface, AddRef, Release and Invoke. Both are static and never
// freed, so reference counting has nothing to do.
struct Handler {
  void* const* table;
};

HRESULT STDMETHODCALLTYPE handlerQueryInterface(void* self, const IID*, void** out) {
  if (!out) return E_POINTER;
  *out = self;
  return S_OK;
}
ULONG STDMETHODCALLTYPE handlerAddRef(void*) { return 1; }
ULONG STDMETHODCALLTYPE handlerRelease(void*) { return 1; }

HRESULT STDMETHODCALLTYPE onControllerCreated(void*, HRESULT result, void* controller) {
  if (result == S_OK && controller) {
    call(controller, kAddRef);
    gWin.controller = controller;
    wvResize();
    void* webview = nullptr;
    call(controller, kGetWebView, &webview);
    if (webview) {
      void* settings = nullptr;
      call(webview, kGetSettings, &settings);
      if (settings) {
        call(settings, kPutStatusBar, BOOL(FALSE));
        call(settings, kPutDevTools, BOOL(FALSE));
        call(settings, kPutContextMenus, BOOL(FALSE));
        call(settings, kPutZoomControl, BOOL(FALSE));
        call(settings, kRelease);
      }
      call(webview, kNavigate, gWin.url.c_str());
      call(controller, kPutIsVisible, BOOL(TRUE));
      call(webview, kRelease);
      return S_OK;
    }
  }
  wvFail();
  return S_OK;
}

void* const kControllerTable[] = {reinterpret_cast<void*>(handlerQueryInterface),
                                  reinterpret_cast<void*>(handlerAddRef), reinterpret_cast<void*>(handlerRelease),
                                  reinterpret_cast<void*>(onControllerCreated)};
Handler gControllerHandler{kControllerTable};

HRESULT STDMETHODCALLTYPE onEnvironmentCreated(void*, HRESULT result, void* environment) {
  if (result == S_OK && environment) {
    call(environment, kAddRef);
    HRESULT hr = call(environment, kCreateController, gWin.hwnd, static_cast<void*>(&gControllerHandler));
    // The environment is needed only to make the controller, which holds its own reference.
    call(environment, kRelease);
    if (hr == S_OK) return S_OK;
  }
  wvFail();
  return S_OK;
}

void* const kEnvironmentTable[] = {reinterpret_cast<void*>(handlerQueryInterface),
                                   reinterpret_cast<void*>(handlerAddRef), reinterpret_cast<void*>(handlerRelease),
                                   reinterpret_cast<void*>(onEnvironmentCreated)};
Handler gEnvironmentHandler{kEnvironmentTable};

std::string userDataFolder() {
  std::string base = os::getEnv("LOCALAPPDATA").value_or("");
  if (base.empty()) return "";
  return joinPath({base, "Tarnlink", "WebView2"});
}

bool startWebView2() {
  std::string dll = webView2DLL(sys::detail::systemRegistry(), fileExists);
  if (dll.empty()) return false;
  HMODULE lib = LoadLibraryW(tarnlink::win32::widen(dll).c_str());
  if (!lib) return false;
  using Create = HRESULT(STDAPICALLTYPE*)(int, int, const wchar_t*, void*, void*);
  auto create = reinterpret_cast<Create>(reinterpret_cast<void*>(GetProcAddress(lib, "CreateWebViewEnvironmentWithOptionsInternal")));
  if (!create) return false;
  std::string folder = userDataFolder();
  if (!folder.empty()) (void)os::makePrivateDirs(folder);
  std::wstring wfolder = tarnlink::win32::widen(folder);
  return create(1, 0, wfolder.empty() ? nullptr : wfolder.c_str(), nullptr, &gEnvironmentHandler) == S_OK;
}

LRESULT CALLBACK wvWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_DESTROY:
      if (gWin.controller) call(gWin.controller, kClose);
      PostQuitMessage(0);
      return 0;
    case WM_MOVE:
      if (gWin.controller) call(gWin.controller, kNotifyParentMoved);
      break;
    case WM_SIZE:
      wvResize();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The program's icon resource 1 at a given size.
HICON resourceIcon(int size) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
}

uint32_t systemDpi() {
  using GetDpi = UINT(WINAPI*)();
  auto fn = reinterpret_cast<GetDpi>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForSystem")));
  return fn ? fn() : 96;
}

// Every 5 s: has the service been updated to another version? Then the updated program opens the
// window anew and this one closes.
class VersionWatcher {
 public:
  VersionWatcher(std::string handedOver) : handedOver_(std::move(handedOver)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~VersionWatcher() {
    {
      base::MutexLock lk(mu_);
      stop_ = true;
    }
    cv_.notifyAll();
    thread_.join();
  }

 private:
  void loop() {
    base::MutexLock lk(mu_);
    while (!cv_.waitFor(mu_, std::chrono::seconds(5), [&]() REQUIRES(mu_) { return stop_; })) {
      std::string version = serviceVersion(sys::detail::systemRegistry());
      if (!windowHandOverDue(version, kVersion, handedOver_)) continue;
      logf("The service now runs version {}; reopening the settings window", version);
      Error e = startProgram(programForWindows(sys::detail::systemRegistry(), sys::detail::systemLocations()),
                           {"--window", gWin.urlText, "--wait"});
      if (e.failed()) logf("Could not reopen the settings window: {}", e.text());
      PostMessageW(gWin.hwnd, WM_CLOSE, 0, 0);
    }
  }

  std::string handedOver_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

int runSettingsWindow(const SettingsWindowOptions& o) {
  if (!isWebAddress(o.url)) {
    logf("The settings window opens only web addresses, not \"{}\"", o.url);
    return 1;
  }
  // An older window may still be closing: wait up to 10 s for its lock to go.
  if (o.wait) {
    for (int i = 0; i < 40; ++i) {
      if (trySessionLock("Tarnlink.Window")) break;
      Sleep(250);
    }
  }
  std::unique_ptr<SessionLock> lock = trySessionLock("Tarnlink.Window");
  if (!lock) {
    // One window per session: bring it forward instead. The new address is not used.
    if (HWND other = FindWindowW(L"TarnlinkWindow", nullptr)) {
      if (IsIconic(other)) ShowWindow(other, SW_RESTORE);
      SetForegroundWindow(other);
    }
    return 0;
  }
  gWin.url = tarnlink::win32::widen(o.url);
  gWin.urlText = o.url;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = wvWndProc;
  wc.hInstance = inst;
  wc.hIcon = resourceIcon(GetSystemMetrics(SM_CXICON));
  wc.hIconSm = resourceIcon(GetSystemMetrics(SM_CXSMICON));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = CreateSolidBrush(RGB(12, 11, 18));
  wc.lpszClassName = L"TarnlinkWindow";
  RegisterClassExW(&wc);

  RECT work{0, 0, 1920, 1080};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  WindowRect r = settingsWindowRect(systemDpi(), {work.left, work.top, work.right, work.bottom});
  gWin.hwnd = CreateWindowExW(0, L"TarnlinkWindow", L"Tarnlink", WS_OVERLAPPEDWINDOW | WS_VISIBLE, r.x, r.y,
                              r.width, r.height, nullptr, nullptr, inst, nullptr);
  if (!gWin.hwnd) {
    openAppStyle(o.url);
    CoUninitialize();
    return 0;
  }
  BOOL dark = TRUE;
  DwmSetWindowAttribute(gWin.hwnd, 20, &dark, sizeof dark);
  UpdateWindow(gWin.hwnd);
  SetForegroundWindow(gWin.hwnd);

  if (!startWebView2()) wvFail();

  std::unique_ptr<VersionWatcher> watcher;
  std::string installed = serviceVersion(sys::detail::systemRegistry());
  if (!installed.empty()) {
    // A window opened by a hand-over has already been handed over for the version it finds.
    std::string handedOver = o.wait && installed != kVersion ? installed : std::string();
    watcher = std::make_unique<VersionWatcher>(handedOver);
  }

  tarnlink::win32::runMessageLoop();
  watcher.reset();
  if (gWin.controller) {
    call(gWin.controller, kRelease);
    gWin.controller = nullptr;
  }
  gWin.hwnd = nullptr;
  CoUninitialize();
  return 0;
}

}  // namespace tarnlink::platform
