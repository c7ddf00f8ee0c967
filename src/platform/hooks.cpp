#include "platform/platform.hpp"

namespace tarnlink::platform {

bool dispatchMouseHook(HookSink* sink, uint32_t message, const MouseHookEvent& ev) {
  if (!sink || ev.extraInfo == kInjectMarker) return false;
  try {
    return sink->onMouse(message, ev);
  } catch (...) {
    return false;
  }
}

bool dispatchKeyHook(HookSink* sink, const KeyHookEvent& ev) {
  if (!sink || ev.extraInfo == kInjectMarker) return false;
  try {
    return sink->onKey(ev);
  } catch (...) {
    return false;
  }
}

}  // namespace tarnlink::platform
