#include "platform/win32/clipboard_win32.hpp"

#include <windows.h>

#include <cstring>

#include "base/utf16.hpp"
#include "platform/win32/handle.hpp"

namespace tarnlink::platform::win32 {

namespace {

// A global memory block that is freed unless the clipboard takes it.
struct GlobalBlock {
  HGLOBAL mem;
  ~GlobalBlock() {
    if (mem) ::GlobalFree(mem);
  }
};

}  // namespace

uint32_t Win32Clipboard::sequenceNumber() { return ::GetClipboardSequenceNumber(); }

std::optional<std::string> Win32Clipboard::readText(uintptr_t owner) {
  if (!::IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::nullopt;
  tarnlink::win32::ClipboardScope open(reinterpret_cast<HWND>(owner));
  if (!open) return std::nullopt;
  HANDLE h = ::GetClipboardData(CF_UNICODETEXT);
  if (!h) return std::nullopt;
  auto* p = static_cast<const char16_t*>(::GlobalLock(h));
  if (!p) return std::nullopt;
  size_t units = ::GlobalSize(h) / 2;
  std::string text = clipboardBlockText(std::span<const char16_t>(p, units));
  ::GlobalUnlock(h);
  return text;
}

bool Win32Clipboard::writeText(uintptr_t owner, std::string_view text) {
  auto u = utf16p(text);
  if (!u) return false;
  // The block is filled before the clipboard is opened, so a failure leaves what it holds alone.
  const size_t bytes = (u->size() + 1) * sizeof(char16_t);
  GlobalBlock block{::GlobalAlloc(GMEM_MOVEABLE, bytes)};
  if (!block.mem) return false;
  void* dst = ::GlobalLock(block.mem);
  if (!dst) return false;
  std::memcpy(dst, u->c_str(), bytes);
  ::GlobalUnlock(block.mem);

  tarnlink::win32::ClipboardScope open(reinterpret_cast<HWND>(owner));
  if (!open) return false;
  ::EmptyClipboard();
  if (!::SetClipboardData(CF_UNICODETEXT, block.mem)) return false;
  block.mem = nullptr;  // the clipboard owns it now
  return true;
}

}  // namespace tarnlink::platform::win32
