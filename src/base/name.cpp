#include "base/name.hpp"

namespace tarnlink {

std::string cleanName(std::string_view text) {
  // Trimming needs no step of its own: white space is not a kept character.
  // Of all the letters outside ASCII only two have capitals in A to Z: dotless i (U+0131, "I")
  // and long s (U+017F, "S"). Every other byte above 0x7F belongs to a character that goes.
  // 0xC4 and 0xC5 are never continuation bytes, so a match always starts a character.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i + 1 < text.size()) {
      auto b0 = static_cast<unsigned char>(text[i]), b1 = static_cast<unsigned char>(text[i + 1]);
      if ((b0 == 0xC4 && b1 == 0xB1) || (b0 == 0xC5 && b1 == 0xBF)) {
        c = b0 == 0xC4 ? 'I' : 'S';
        ++i;
      }
    }
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      out.push_back(c);
      if (out.size() == kMaxNameLength) break;
    }
  }
  return out;
}

}  // namespace tarnlink
