// The system clipboard, text only: CF_UNICODETEXT read and written as UTF-16 with a terminating
// zero, text as UTF-8 on this side. Every call opens and closes the clipboard on the calling
// thread. Failures are silent (false / nullopt): the engine shares no text then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnlink::platform {

// At most this many UTF-16 units are read from the clipboard.
inline constexpr size_t kClipboardMaxUnits = 1'048'576;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // GetClipboardSequenceNumber: changes with every change of the clipboard's contents.
  virtual uint32_t sequenceNumber() = 0;
  // The text on the clipboard, opened for `owner` (a window handle value, 0 for none); nullopt
  // when it holds no text or cannot be opened (20 attempts, 25 ms apart).
  virtual std::optional<std::string> readText(uintptr_t owner) = 0;
  // Empties the clipboard and puts `text` on it; false (and nothing written) for a text with a
  // zero character, or when the clipboard cannot be opened or takes no data.
  virtual bool writeText(uintptr_t owner, std::string_view text) = 0;
};

// The text in a clipboard block of `units` UTF-16 units: at most kClipboardMaxUnits of them, up
// to the first zero unit, as UTF-8.
std::string clipboardBlockText(std::span<const char16_t> units);

}  // namespace tarnlink::platform
