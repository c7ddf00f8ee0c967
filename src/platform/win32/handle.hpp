// Owners of Win32 objects: each object is closed once, when its owner goes, on every path out.
#pragma once

#include <windows.h>

#include <type_traits>
#include <utility>

namespace tarnlink::win32 {

// Owns one object of type T that `Close` ends. Empty is T{}; for a plain HANDLE, whose calls report
// failure as either NULL or INVALID_HANDLE_VALUE, both count as empty.
template <class T, void (*Close)(T)>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T v) : v_(v) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : v_(std::exchange(o.v_, T{})) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) reset(std::exchange(o.v_, T{}));
    return *this;
  }
  ~Owned() { reset(); }

  T get() const { return v_; }
  explicit operator bool() const { return valid(v_); }
  // Closes what it holds and takes `v`.
  void reset(T v = T{}) {
    if (valid(v_)) Close(v_);
    v_ = v;
  }
  // For the calls that hand the new object back through a pointer: closes what it holds first.
  T* put() {
    reset();
    return &v_;
  }
  // Gives the object up without closing it.
  T release() { return std::exchange(v_, T{}); }

 private:
  static bool valid(T v) {
    if constexpr (std::is_same_v<T, HANDLE>)
      return v != nullptr && v != INVALID_HANDLE_VALUE;
    else
      return v != T{};
  }
  T v_{};
};

inline void closeHandle(HANDLE h) { ::CloseHandle(h); }
inline void closeKey(HKEY k) { ::RegCloseKey(k); }
inline void closeServiceHandle(SC_HANDLE h) { ::CloseServiceHandle(h); }
inline void closeFind(HANDLE h) { ::FindClose(h); }

using Handle = Owned<HANDLE, closeHandle>;
using RegKey = Owned<HKEY, closeKey>;
using ServiceHandle = Owned<SC_HANDLE, closeServiceHandle>;
// A FindFirstFile search.
using FindHandle = Owned<HANDLE, closeFind>;

// The clipboard, open for as long as this lives. Another program may hold it for a moment, so
// opening tries `attempts` times with `pauseMs` between; check with bool() whether it opened.
class ClipboardScope {
 public:
  explicit ClipboardScope(HWND owner, int attempts = 20, DWORD pauseMs = 25) {
    for (int i = 0; i < attempts && !open_; ++i) {
      open_ = ::OpenClipboard(owner) != FALSE;
      if (!open_ && i + 1 < attempts) ::Sleep(pauseMs);
    }
  }
  ClipboardScope(const ClipboardScope&) = delete;
  ClipboardScope& operator=(const ClipboardScope&) = delete;
  ~ClipboardScope() {
    if (open_) ::CloseClipboard();
  }
  explicit operator bool() const { return open_; }

 private:
  bool open_ = false;
};

// A hidden window of the class `className`, registered with `proc` on first use (a class this
// process registered before is used again), created with `param` as its creation parameter; null
// when it cannot be created (GetLastError() says why).
inline HWND createHiddenWindow(const wchar_t* className, WNDPROC proc, void* param = nullptr) {
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = inst;
  wc.lpszClassName = className;
  ::RegisterClassW(&wc);  // fails harmlessly when an earlier window of this process registered it
  return ::CreateWindowExW(0, className, L"Tarnlink", 0, 0, 0, 0, 0, nullptr, nullptr, inst, param);
}

// Runs this thread's message loop until WM_QUIT (or GetMessage fails).
inline void runMessageLoop() {
  MSG m;
  for (;;) {
    BOOL r = ::GetMessageW(&m, nullptr, 0, 0);
    if (r == 0 || r == -1) break;
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
}

}  // namespace tarnlink::win32
