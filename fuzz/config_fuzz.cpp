// The settings file's pure parse on arbitrary text; a parsed record must also encode.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

using namespace tarnlink::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = parseConfig(text);
  if (!cfg) return 0;
  (void)encodeConfig(*cfg);
  return 0;
}
