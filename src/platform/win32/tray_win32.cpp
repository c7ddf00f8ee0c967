#include "platform/win32/tray_win32.hpp"

#include <windows.h>
#include <shellapi.h>

#include "assets/assets.hpp"
#include "base/thread_annotations.hpp"
#include "base/utf16.hpp"
#include "base/version.hpp"
#include "platform/platform.hpp"
#include "platform/win32/wstr.hpp"

namespace tarnlink::platform::win32 {

namespace {

constexpr UINT kIconId = 1;

static_assert(sizeof(NOTIFYICONDATAW) == 976, "the icon record of the current shell layout");

base::Mutex gTipMu;
std::u16string gLastTip GUARDED_BY(gTipMu);

// Copies `text` into a fixed wide field, cut so that it always ends with its terminating zero.
template <size_t N>
void fill(WCHAR (&field)[N], const std::string& text, size_t units) {
  static_assert(sizeof(WCHAR) == sizeof(char16_t));
  std::u16string w = fitField(text, std::min(units, N - 1));
  std::copy(w.begin(), w.end(), reinterpret_cast<char16_t*>(field));
  field[w.size()] = 0;
}

NOTIFYICONDATAW record(uintptr_t window) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = reinterpret_cast<HWND>(window);
  nid.uID = kIconId;
  return nid;
}

void rememberTip(const NOTIFYICONDATAW& nid) {
  base::MutexLock lk(gTipMu);
  gLastTip.assign(reinterpret_cast<const char16_t*>(nid.szTip));
}

}  // namespace

size_t notifyIconRecordSize() { return sizeof(NOTIFYICONDATAW); }
size_t tipFieldUnits() { return std::size(NOTIFYICONDATAW{}.szTip); }
std::u16string lastTipField() {
  base::MutexLock lk(gTipMu);
  return gLastTip;
}

void* pngAppIcon() {
  static HICON icon = [] {
    std::string_view png = assets::iconPng();
    return CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(png.data())), DWORD(png.size()), TRUE,
                                    0x00030000, 32, 32, 0);
  }();
  return icon;
}

void* loadAppIcon() {
  static HICON icon = [] {
    int size = GetSystemMetrics(SM_CXSMICON);
    auto h = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
    return h ? h : static_cast<HICON>(pngAppIcon());
  }();
  return icon;
}

bool Win32Tray::addTrayIcon(uintptr_t window) {
  NOTIFYICONDATAW nid = record(window);
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = wmTrayIcon;
  nid.hIcon = static_cast<HICON>(loadAppIcon());
  fill(nid.szTip, trayTip(kVersion), kTipUnits);
  rememberTip(nid);
  return Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
}

bool Win32Tray::setTrayTip(uintptr_t window, const std::string& tip) {
  NOTIFYICONDATAW nid = record(window);
  nid.uFlags = NIF_TIP;
  fill(nid.szTip, tip, kTipUnits);
  rememberTip(nid);
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

bool Win32Tray::showBalloon(uintptr_t window, const std::string& title, const std::string& text) {
  NOTIFYICONDATAW nid = record(window);
  nid.uFlags = NIF_INFO;
  nid.dwInfoFlags = NIIF_INFO;
  fill(nid.szInfoTitle, title, kBalloonTitleUnits);
  fill(nid.szInfo, text, kBalloonTextUnits);
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

bool Win32Tray::removeTrayIcon(uintptr_t window) {
  NOTIFYICONDATAW nid = record(window);
  return Shell_NotifyIconW(NIM_DELETE, &nid) != FALSE;
}

uint32_t Win32Tray::trackMenu(uintptr_t window, const std::vector<MenuItem>& items) {
  HWND hwnd = reinterpret_cast<HWND>(window);
  HMENU menu = CreatePopupMenu();
  if (!menu) return kMenuNone;
  for (const auto& m : items) {
    if (m.separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING | (m.grayed ? MF_GRAYED : 0) | (m.checked ? MF_CHECKED : 0);
    std::wstring text = tarnlink::win32::widen(m.text);
    AppendMenuW(menu, flags, m.id, text.c_str());
  }
  POINT pt{};
  GetCursorPos(&pt);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(hwnd);
  BOOL chosen = TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD, pt.x, pt.y, 0, hwnd, nullptr);
  PostMessageW(hwnd, WM_NULL, 0, 0);
  DestroyMenu(menu);
  return chosen > 0 ? uint32_t(chosen) : kMenuNone;
}

}  // namespace tarnlink::platform::win32
