#include "platform/win32/clipboard_win32.hpp"

#include <windows.h>

#include <cstring>

#include "base/utf16.hpp"

namespace tarnlink::platform::win32 {

namespace {
constexpr int kOpenAttempts = 20;
constexpr DWORD kOpenPauseMs = 25;
}  // namespace

bool openClipboard(uintptr_t owner) {
  for (int i = 0; i < kOpenAttempts; ++i) {
    if (::OpenClipboard(reinterpret_cast<HWND>(owner))) return true;
    if (i + 1 < kOpenAttempts) ::Sleep(kOpenPauseMs);
  }
  return false;
}

uint32_t Win32Clipboard::sequenceNumber() { return ::GetClipboardSequenceNumber(); }

std::optional<std::string> Win32Clipboard::readText(uintptr_t owner) {
  if (!::IsClipboardFormatAvailable(CF_UNICODETEXT) || !openClipboard(owner)) return std::nullopt;
  HANDLE h = ::GetClipboardData(CF_UNICODETEXT);
  if (!h) {
    ::CloseClipboard();
    return std::nullopt;
  }
  auto* p = static_cast<const char16_t*>(::GlobalLock(h));
  if (!p) {
    ::CloseClipboard();
    return std::nullopt;
  }
  size_t units = ::GlobalSize(h) / 2;
  std::string text = clipboardBlockText(std::span<const char16_t>(p, units));
  ::GlobalUnlock(h);
  ::CloseClipboard();
  return text;
}

bool Win32Clipboard::writeText(uintptr_t owner, std::string_view text) {
  auto u = utf16p(text);
  if (!u) return false;
  if (!openClipboard(owner)) return false;
  ::EmptyClipboard();
  const size_t bytes = (u->size() + 1) * sizeof(char16_t);
  HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!mem) {
    ::CloseClipboard();
    return false;
  }
  void* dst = ::GlobalLock(mem);
  if (!dst) {
    ::GlobalFree(mem);
    ::CloseClipboard();
    return false;
  }
  std::memcpy(dst, u->c_str(), bytes);
  ::GlobalUnlock(mem);
  if (!::SetClipboardData(CF_UNICODETEXT, mem)) {
    ::GlobalFree(mem);
    ::CloseClipboard();
    return false;
  }
  // The clipboard owns the memory now.
  ::CloseClipboard();
  return true;
}

}  // namespace tarnlink::platform::win32
