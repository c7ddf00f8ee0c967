// The rule for a PC's name, shared by the settings file, the wire codec and the local API.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnlink {

inline constexpr size_t kMaxNameLength = 63;

// Trimmed, upper case, only A-Z 0-9 - _ . kept, at most 63 characters; empty when nothing valid.
std::string cleanName(std::string_view text);

}  // namespace tarnlink
