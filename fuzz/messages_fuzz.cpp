// Every control-message decoder on arbitrary bytes; what decodes must build back to a message
// that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/messages.hpp"

using namespace tarnlink::proto;

#define CHECK(c) \
  do {           \
    if (!(c)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> msg(reinterpret_cast<const std::byte*>(data), size);
  auto type = messageType(msg);
  if (!type) return 0;
  (void)minLength(*type);
  if (auto p = decodePoint(msg)) {
    Message again = *type == msgMove ? buildMove(p->X, p->Y) : buildEnter(p->X, p->Y);
    CHECK(std::equal(again.begin(), again.end(), msg.begin()));
  }
  if (auto b = decodeButton(msg)) CHECK(decodeButton(buildButton(b->Button, b->Down))->Down == b->Down);
  if (auto w = decodeWheel(msg)) CHECK(decodeWheel(buildWheel(w->Delta, w->Horizontal))->Delta == w->Delta);
  if (auto k = decodeKey(msg)) {
    Message again = buildKey(k->VK, k->Scan, k->Flags);
    CHECK(std::equal(again.begin(), again.end(), msg.begin()));
  }
  if (auto c = decodeClipboard(msg)) CHECK(decodeClipboard(buildClipboard(*c)) == c);
  if (auto h = decodeHello(msg)) CHECK(decodeHello(buildHello(*h)) == h);
  if (auto s = decodeScreen(msg)) CHECK(decodeScreen(buildScreen(*s)) == s);
  if (auto z = decodeDropZone(msg)) CHECK(decodeDropZone(buildDrop(*z)) == z);
  return 0;
}
