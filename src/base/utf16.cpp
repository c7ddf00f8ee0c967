#include "base/utf16.hpp"

#include "base/utf8.hpp"

namespace tarnlink {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUTF16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

std::u16string toUTF16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // A broken sequence becomes one U+FFFD for its whole span (decodeUTF8).
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = decodeUTF8(text, i);
    appendUTF16(out, c.valid ? c.cp : kReplacement);
    i += c.len;
  }
  return out;
}

std::optional<std::u16string> utf16p(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return toUTF16(text);
}

std::string fromUTF16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    appendUTF8(out, c);
  }
  return out;
}

size_t copyUTF16(std::span<char16_t> buf, std::string_view text) {
  if (buf.empty()) return 0;
  std::u16string w = toUTF16(text);
  size_t n = w.size();
  if (n > buf.size() - 1) {
    n = buf.size() - 1;
    // Never keep the first half of a pair without its second.
    if (n > 0 && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
  }
  std::copy_n(w.begin(), n, buf.begin());
  buf[n] = u'\0';
  return n;
}

}  // namespace tarnlink
