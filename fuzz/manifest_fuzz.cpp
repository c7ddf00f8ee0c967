// Manifest JSON and its verification on arbitrary input: parse, verify with a fixed key, and the
// record must survive writing and reading back; version comparison must be antisymmetric.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/manifest.hpp"

using namespace tarnlink::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = parseManifest(text);
  if (!m) return 0;
  (void)m->Verify("PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=");
  (void)m->Verify(m->Signature);  // arbitrary text as the key
  auto again = parseManifest(encodeManifest(*m));
  // The reader accepts only valid UTF-8, so what it read is written back unchanged.
  if (!again || *again != *m) __builtin_trap();
  if (Compare(m->Version, m->Notes) != -Compare(m->Notes, m->Version)) __builtin_trap();
  return 0;
}
