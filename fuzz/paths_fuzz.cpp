// The path check on arbitrary text: an accepted path is exactly its segments, and no segment can
// climb out of the folder, name a device or hold a bidirectional control.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/paths.hpp"

using namespace tarnlink::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto r = SafeRelPath(path);
  if (!r) return 0;
  std::string joined;
  for (const auto& seg : *r) {
    if (seg.empty() || seg == "." || seg == ".." || seg.find_first_of("/\\:") != std::string::npos ||
        isReservedName(seg) || hasBidiControl(seg) || seg.back() == '.' || seg.back() == ' ')
      __builtin_trap();
    if (!joined.empty()) joined += '/';
    joined += seg;
  }
  std::string normal(path);
  for (char& c : normal)
    if (c == '\\') c = '/';
  if (joined != normal) __builtin_trap();
  return 0;
}
