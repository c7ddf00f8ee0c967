#include "platform/clipboard.hpp"

#include <algorithm>

#include "base/utf16.hpp"

namespace tarnlink::platform {

std::string clipboardBlockText(std::span<const char16_t> units) {
  auto n = std::min(units.size(), kClipboardMaxUnits);
  auto view = units.first(n);
  auto zero = std::find(view.begin(), view.end(), char16_t(0));
  return fromUTF16(std::u16string_view(view.data(), size_t(zero - view.begin())));
}

}  // namespace tarnlink::platform
