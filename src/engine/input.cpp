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

  if (control.focus.empty()) {
    if (b->down) {
      control.btnDown++;
    } else if (control.btnDown > 0) {
      control.btnDown--;
    }
    if (!b->down && control.btnDown == 0 && zone.local) hideZoneSoon();
    return false;
  }

  auto peer = focusedPeer();
  if (!peer) return false;
  // An up for a button that went down before the focus left belongs to this PC.
  if (!b->down && !control.sentBtns.contains(b->button)) return false;
  if (b->down) {
    control.sentBtns[b->button] = true;
    control.btnDown++;
  } else {
    control.sentBtns.erase(b->button);
    if (control.btnDown > 0) control.btnDown--;
  }
  peer->send(proto::shortButton(b->button, b->down));
  if (!b->down && control.btnDown == 0 && !control.zoneSent.empty()) {
    control.zoneSent.clear();
    peer->send(proto::buildZoneHide());
  }
  return true;
}

bool App::onKey(const platform::KeyHookEvent& ev) {
  base::MutexLock lk(mu);
  bool up = (ev.flags & kLlkhfUp) != 0;
  if (up)
    control.physDown.erase(ev.vk);
  else
    control.physDown[ev.vk] = true;
  // Whatever happens to an up below, the key is no longer held anywhere.
  bool heldHere = control.localKeys.contains(ev.vk);
  if (up) control.localKeys.erase(ev.vk);
  auto passLocally = [&]() REQUIRES(mu) {
    if (!up) control.localKeys[ev.vk] = true;
    return false;
  };
  const auto& held = control.physDown;
  bool ctrl = held.contains(kVkLControl) || held.contains(kVkRControl) || held.contains(kVkControl);
  bool alt = held.contains(kVkLMenu) || held.contains(kVkRMenu) || held.contains(kVkMenu);

  // Ctrl+Alt+G toggles the game lock wherever the focus is; the G reaches no PC. Its up is
  // swallowed too when Ctrl or Alt was let go first, and a held G toggles only once.
  if (ev.vk == kVkG && ((ctrl && alt) || (up && control.gameLockKeyHeld))) {
    if (!up && !control.gameLockKeyHeld) toggleGameLock();
    control.gameLockKeyHeld = !up;
    return true;
  }
  if (control.focus.empty()) return passLocally();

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
    auto it = control.sentKeys.find(vk);
    if (it == control.sentKeys.end()) return false;  // went down before the focus left: release it here
    control.sentKeys.erase(it);
    flags |= proto::keyUp;
  } else {
    // A repeat of a key held down on this PC since before the focus left.
    if (heldHere && !control.sentKeys.contains(vk)) return passLocally();
    control.sentKeys[vk] = KeyRecord{scan, flags};
  }
  peer->send(proto::shortKey(vk, scan, flags));
  return true;
}

}  // namespace tarnlink::engine
