// The check every path from another PC passes before anything is written: it must stay inside the
// receiving folder and must not name a Windows device or use characters Windows refuses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnlink::proto {

inline constexpr size_t kMaxPathBytes = 1024;

// Splits a relative path ("/" or "\" separated) into its segments, or fails with one of
// "bad path length", "absolute path", "bad path segment", "bad character in name",
// "control character in name", "bidirectional control in name", "name ends with dot or space",
// "reserved device name".
Result<std::vector<std::string>> SafeRelPath(std::string_view path);

// True when `s` holds a character that changes the order in which text is shown (a bidirectional
// mark, embedding, override or isolate).
bool hasBidiControl(std::string_view s);

// True when `segment` (upper-cased, cut at its first "." and stripped of the spaces before it)
// names a Windows device: CON, PRN,
// AUX, NUL, COM1-COM9, LPT1-LPT9, COM and LPT with a superscript 1-3, CONIN$, CONOUT$.
bool isReservedName(std::string_view segment);

}  // namespace tarnlink::proto
