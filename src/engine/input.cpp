// Input capture: the decisions of the two low-level hooks. Each runs under App::mu for the whole
// event, never waits, and returns true to swallow the event. What it forwards is built on the
// stack and usually written to the peer's connection right here, without waiting (Peer::send). Events this program injected never
// get here: the hook procedure lets the marker through first.
#include "engine/app.hpp"
#include "proto/messages.hpp"

namespace tarnlink::engine {

namespace {

constexpr uint32_t kVkControl = 17, kVkMenu = 18, kVkHome = 36, kVkG = 71;
constexpr uint32_t kVkLControl = 162, kVkRControl = 163, kVkLMenu = 164, kVkRMenu = 165;
constexpr uint32_t kLlkhfUp = 0x80, kLlkhfExtended = 0x01;

struct ButtonEvent {
  uint8_t button = 0;
  bool down = false;
};

std::optional<ButtonEvent> buttonOf(uint32_t message, uint32_t mouseData) {
  switch (message) {
    case kWmLButtonDown: return ButtonEvent{1, true};
    case kWmLButtonUp: return ButtonEvent{1, false};
    case kWmRButtonDown: return ButtonEvent{2, true};
    case kWmRButtonUp: return ButtonEvent{2, false};
    case kWmMButtonDown: return ButtonEvent{3, true};
    case kWmMButtonUp: return ButtonEvent{3, false};
    case kWmXButtonDown:
    case kWmXButtonUp: return ButtonEvent{uint8_t((mouseData >> 16) == 2 ? 5 : 4), message == kWmXButtonDown};
    default: return std::nullopt;
  }
}

}  // namespace

bool App::onMouse(uint32_t message, const platform::MouseHookEvent& ev) {
  base::MutexLock lk(mu);
  if (message == kWmMouseMove) return onMouseMove(ev.x, ev.y);

  if (message == kWmMouseWheel || message == kWmMouseHWheel) {
    auto peer = focusedPeer();
    if (!peer) return false;
    auto delta = int32_t(int16_t(uint16_t(ev.mouseData >> 16)));
    peer->send(proto::shortWheel(delta, message == kWmMouseHWheel));
    return true;
  }

  auto b = buttonOf(message, ev.mouseData);
  if (!b) return false;

  if (focus.empty()) {
    if (b->down) {
      btnDown++;
    } else if (btnDown > 0) {
      btnDown--;
    }
    if (!b->down && btnDown == 0 && zone.Local) hideZoneSoon();
    return false;
  }

  auto peer = focusedPeer();
  if (!peer) return false;
  // An up for a button that went down before the focus left belongs to this PC.
  if (!b->down && !sentBtns.contains(b->button)) return false;
  if (b->down) {
    sentBtns[b->button] = true;
    btnDown++;
  } else {
    sentBtns.erase(b->button);
    if (btnDown > 0) btnDown--;
  }
  peer->send(proto::shortButton(b->button, b->down));
  if (!b->down && btnDown == 0 && !zoneSent.empty()) {
    zoneSent.clear();
    peer->send(proto::buildZoneHide());
  }
  return true;
}

bool App::onKey(const platform::KeyHookEvent& ev) {
  base::MutexLock lk(mu);
  bool up = (ev.flags & kLlkhfUp) != 0;
  if (up)
    physDown.erase(ev.vk);
  else
    physDown[ev.vk] = true;
  // Whatever happens to an up below, the key is no longer held anywhere.
  bool heldHere = localKeys.contains(ev.vk);
  if (up) localKeys.erase(ev.vk);
  auto passLocally = [&]() REQUIRES(mu) {
    if (!up) localKeys[ev.vk] = true;
    return false;
  };
  bool ctrl = physDown.contains(kVkLControl) || physDown.contains(kVkRControl) || physDown.contains(kVkControl);
  bool alt = physDown.contains(kVkLMenu) || physDown.contains(kVkRMenu) || physDown.contains(kVkMenu);

  // Ctrl+Alt+G toggles the game lock wherever the focus is; the G reaches no PC. Its up is
  // swallowed too when Ctrl or Alt was let go first, and a held G toggles only once.
  if (ev.vk == kVkG && ((ctrl && alt) || (up && hotKeyG))) {
    if (!up && !hotKeyG) toggleGameLock();
    hotKeyG = !up;
    return true;
  }
  if (focus.empty()) return passLocally();

  // Ctrl+Alt+Home brings the cursor home; the Ctrl and Alt sent to the peer are released there.
  if (ev.vk == kVkHome && !up && ctrl && alt) {
    leaveRemote();
    returnLocalNow(geom::Dir::None, 0.5);
    return true;
  }

  auto peer = focusedPeer();
  if (!peer) return passLocally();
  auto vk = uint16_t(ev.vk), scan = uint16_t(ev.scan);
  uint32_t flags = ev.flags & kLlkhfExtended;
  if (up) {
    auto it = sentKeys.find(vk);
    if (it == sentKeys.end()) return false;  // went down before the focus left: release it here
    sentKeys.erase(it);
    flags |= proto::keyUp;
  } else {
    // A repeat of a key held down on this PC since before the focus left.
    if (heldHere && !sentKeys.contains(vk)) return passLocally();
    sentKeys[vk] = KeyRecord{scan, flags};
  }
  peer->send(proto::shortKey(vk, scan, flags));
  return true;
}

}  // namespace tarnlink::engine
