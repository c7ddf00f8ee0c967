// UTF-8 text to UTF-16 for the calls that take wide strings. Portable over char16_t; the Win32
// layer reinterprets the result as wchar_t (both 16 bits there).
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnlink {

// The UTF-16 form of `text` (std::u16string keeps a terminating zero after its end, so .c_str()
// is the zero-terminated copy), or nullopt when the text contains a zero character, which a
// zero-terminated string cannot carry. Invalid UTF-8 sequences become U+FFFD.
std::optional<std::u16string> utf16p(std::string_view text);

// The UTF-16 form of `text`, zero characters kept; invalid sequences become U+FFFD.
std::u16string toUTF16(std::string_view text);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string fromUTF16(std::u16string_view text);

// Writes the UTF-16 form of `text` into `buf`, always zero-terminated: when it does not fit it is
// cut so that the last element is the terminating zero, never between the two halves of a
// surrogate pair. Returns the number of characters written before the zero. An empty buffer is
// left alone.
size_t copyUTF16(std::span<char16_t> buf, std::string_view text);

}  // namespace tarnlink
