#include "platform/win32/dropzone_win32.hpp"

#include <windows.h>
#include <shellapi.h>


#include "base/log.hpp"
#include "base/thread_annotations.hpp"
#include "platform/win32/wstr.hpp"

namespace tarnlink::platform::win32 {

using tarnlink::win32::narrow;
using tarnlink::win32::widen;

namespace {

constexpr wchar_t kClass[] = L"TarnlinkDropZone";
constexpr UINT kWmCopyGlobalData = 73;

// The window and its font are made once and kept for the life of the process.
base::Mutex gZoneMu;
HWND gZone = nullptr;
HFONT gFont = nullptr;
std::wstring gText;
DropHandler gOnDrop;

std::vector<std::string> droppedPaths(HDROP drop) {
  std::vector<std::string> paths;
  UINT n = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < n; ++i) {
    UINT len = DragQueryFileW(drop, i, nullptr, 0);
    std::wstring buf(size_t(len) + 1, L'\0');
    UINT got = DragQueryFileW(drop, i, buf.data(), len + 1);
    buf.resize(got);
    paths.push_back(narrow(buf));
  }
  DragFinish(drop);
  return paths;
}

void paint(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  std::wstring text;
  HFONT font;
  {
    base::MutexLock lk(gZoneMu);
    text = gText;
    font = gFont;
  }
  RECT rc;
  GetClientRect(hwnd, &rc);
  HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
  SetTextColor(dc, RGB(255, 255, 255));
  SetBkMode(dc, TRANSPARENT);
  DrawTextW(dc, text.c_str(), -1, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  if (old) SelectObject(dc, old);
  EndPaint(hwnd, &ps);
}

LRESULT CALLBACK dropWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_PAINT:
      paint(hwnd);
      return 0;
    case WM_MOUSEACTIVATE:
      // Clicking the zone never takes the focus from the program the files come from.
      return MA_NOACTIVATE;
    case WM_DROPFILES: {
      std::vector<std::string> paths = droppedPaths(reinterpret_cast<HDROP>(wParam));
      DropHandler h;
      {
        base::MutexLock lk(gZoneMu);
        h = gOnDrop;
      }
      if (h) {
        try {
          h(std::move(paths));
        } catch (...) {
          logf("Drop failed");
        }
      }
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

HWND zone() {
  base::MutexLock lk(gZoneMu);
  return gZone;
}

}  // namespace

void* dropZoneWindow() { return zone(); }
std::string dropZoneText() {
  base::MutexLock lk(gZoneMu);
  return narrow(gText);
}

void Win32DropZone::createDropZoneWindow(DropHandler onDrop) {
  {
    base::MutexLock lk(gZoneMu);
    gOnDrop = std::move(onDrop);
    // One window per process; a window's life ends with its thread's (tests make engines on
    // threads of their own), so a dead one is made again.
    if (gZone && IsWindow(gZone)) return;
  }
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = dropWndProc;
  wc.hInstance = inst;
  wc.hbrBackground = CreateSolidBrush(RGB(124, 58, 217));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kClass;
  RegisterClassW(&wc);
  HWND h = CreateWindowExW(WS_EX_TOPMOST | WS_EX_ACCEPTFILES | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE,
                           kClass, L"Tarnlink drop", WS_POPUP, 0, 0, kZoneWidth, kZoneHeight, nullptr, nullptr, inst,
                           nullptr);
  if (!h) return;
  SetLayeredWindowAttributes(h, 0, 235, LWA_ALPHA);
  // Explorer runs with fewer rights than an elevated program or a service agent: let its drop in.
  for (UINT m : {UINT(WM_DROPFILES), UINT(WM_COPYDATA), kWmCopyGlobalData})
    ChangeWindowMessageFilterEx(h, m, MSGFLT_ALLOW, nullptr);
  HFONT font = CreateFontW(-26, 0, 0, 0, 600, 0, 0, 0, 0, 0, 0, CLEARTYPE_QUALITY, 0, L"Segoe UI");
  base::MutexLock lk(gZoneMu);
  gZone = h;
  gFont = font;
}

bool Win32DropZone::exists() { return zone() != nullptr; }

void Win32DropZone::showZone(int32_t left, int32_t top, const std::string& text) {
  HWND h = zone();
  if (!h) return;
  {
    base::MutexLock lk(gZoneMu);
    gText = widen(text);
  }
  SetWindowPos(h, HWND_TOPMOST, left, top, kZoneWidth, kZoneHeight, SWP_NOACTIVATE | SWP_SHOWWINDOW);
  InvalidateRect(h, nullptr, TRUE);
  ShowWindow(h, SW_SHOWNOACTIVATE);
}

void Win32DropZone::hideZone() {
  if (HWND h = zone()) ShowWindow(h, SW_HIDE);
}

}  // namespace tarnlink::platform::win32
