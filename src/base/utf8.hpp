// UTF-8 one character at a time: the one decoder and the one encoder every layer uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnlink {

// One character read from UTF-8 text.
struct Utf8Char {
  char32_t cp = 0;   // the code point; 0 when not valid
  size_t len = 1;    // the bytes it takes, at least 1
  bool valid = false;
};

// The character at s[i] (i < s.size()). A well-formed sequence (no overlong form, no surrogate, at
// most U+10FFFF) gives valid, its code point and its length. Anything else is not valid, and `len`
// spans the lead byte and the continuation bytes after it, up to the length the lead announces (1
// for a byte that leads nothing): a reader replaces either that span or the first byte alone.
Utf8Char decodeUTF8(std::string_view s, size_t i);

// Appends the UTF-8 form of one code point (at most U+10FFFF).
void appendUTF8(std::string& out, char32_t cp);

}  // namespace tarnlink
