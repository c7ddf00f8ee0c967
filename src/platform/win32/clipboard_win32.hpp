// The Windows clipboard (CF_UNICODETEXT). Opening it takes up to 20 attempts 25 ms apart, as another
// program may hold it for a moment.
#pragma once

#include "platform/clipboard.hpp"

namespace tarnlink::platform::win32 {

class Win32Clipboard : public Clipboard {
 public:
  uint32_t sequenceNumber() override;
  std::optional<std::string> readText(uintptr_t owner) override;
  bool writeText(uintptr_t owner, std::string_view text) override;
};

}  // namespace tarnlink::platform::win32
