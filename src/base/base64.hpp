// Base64: the release manifest's key and signature, and PowerShell's -EncodedCommand.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlink {

// Standard base64: the RFC 4648 alphabet (A-Z a-z 0-9 + /) with "=" padding, no line breaks.
std::string encodeBase64(std::span<const uint8_t> data);
std::string encodeBase64(std::string_view bytes);
// The bytes of standard base64 with its padding; false for anything else (another alphabet, a
// missing or misplaced "=", white space).
bool decodeBase64(std::string_view text, std::vector<uint8_t>& out);

}  // namespace tarnlink
