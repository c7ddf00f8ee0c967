#include "base/text.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace tarnlink {

namespace {

// Simple case folding of one code point: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic.
uint32_t fold(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Pairs are (even upper, odd lower) from U+0100 to U+0137 and U+014A to U+0177, and
    // (odd upper, even lower) from U+0139 to U+0148 and U+0179 to U+017E.
    bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c == 0x178) return 0xFF;
    if (oddUpper) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Stands for a byte of a broken sequence: above every code point, so no letter folds to it.
constexpr uint32_t kBrokenByte = 0x110000;

// The code point at s[i], moving i past it; each byte of a broken sequence (decodeUTF8) becomes
// kBrokenByte + byte, so broken text compares byte for byte and never as a letter.
uint32_t decode(std::string_view s, size_t& i) {
  const Utf8Char c = decodeUTF8(s, i);
  if (!c.valid) return kBrokenByte + static_cast<unsigned char>(s[i++]);
  i += c.len;
  return c.cp;
}

}  // namespace

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (fold(decode(a, i)) != fold(decode(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t from = i;
    const uint32_t cp = decode(s, i);
    const uint32_t f = fold(cp);
    if (f == cp)
      out.append(s.substr(from, i - from));  // unchanged, a broken sequence too
    else
      appendUTF8(out, f);
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tarnlink
