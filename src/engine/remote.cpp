// Remote input: acting on what a controller sends. Keys and buttons injected on its behalf are
// recorded so that every one of them is released when control ends. App::mu is held only to
// update that record, never while injecting.
#include <algorithm>

#include "base/log.hpp"
#include "engine/app.hpp"
#include "proto/messages.hpp"

namespace tarnlink::engine {

using platform::InputRecord;

std::optional<InputRecord> moveRecord(int32_t x, int32_t y, const platform::ScreenMetrics& m) {
  if (m.width < 2 || m.height < 2) return std::nullopt;
  // 0..65535 over the whole virtual desk; points left of or above it go to its edge. Nothing
  // clamps the far side: the system does that itself.
  int64_t dx = (int64_t(std::max(x, m.left)) - m.left) * 65535 / (int64_t(m.width) - 1);
  int64_t dy = (int64_t(std::max(y, m.top)) - m.top) * 65535 / (int64_t(m.height) - 1);
  InputRecord r;
  r.kind = InputRecord::Kind::Mouse;
  r.dx = int32_t(uint32_t(uint64_t(dx)));
  r.dy = int32_t(uint32_t(uint64_t(dy)));
  r.flags = 0xC001;  // MOVE | VIRTUALDESK | ABSOLUTE
  return r;
}

std::optional<InputRecord> buttonRecord(uint8_t button, bool down) {
  InputRecord r;
  r.kind = InputRecord::Kind::Mouse;
  switch (button) {
    case 1: r.flags = down ? 0x2 : 0x4; break;
    case 2: r.flags = down ? 0x8 : 0x10; break;
    case 3: r.flags = down ? 0x20 : 0x40; break;
    case 4:
    case 5:
      r.flags = down ? 0x80 : 0x100;
      r.mouseData = button == 4 ? 1 : 2;
      break;
    default: return std::nullopt;
  }
  return r;
}

InputRecord wheelRecord(int32_t delta, bool horizontal) {
  InputRecord r;
  r.kind = InputRecord::Kind::Mouse;
  r.flags = horizontal ? 0x1000 : 0x800;
  r.mouseData = uint32_t(delta);
  return r;
}

InputRecord keyRecord(uint16_t vk, uint16_t scan, uint32_t flags) {
  InputRecord r;
  r.kind = InputRecord::Kind::Keyboard;
  r.vk = vk;
  r.scan = scan;
  r.flags = flags & 3;  // EXTENDEDKEY | KEYUP
  return r;
}

void InputBatch::add(const InputRecord& r) {
  constexpr uint32_t kAbsoluteMove = 0xC001;
  if (r.kind == InputRecord::Kind::Mouse && r.flags == kAbsoluteMove && !recs_.empty() &&
      recs_.back().kind == InputRecord::Kind::Mouse && recs_.back().flags == kAbsoluteMove) {
    recs_.back() = r;
    return;
  }
  recs_.push_back(r);
}

void App::flushInput(InputBatch& batch) {
  if (batch.empty()) return;
  plat.input->sendInputs(batch.records());
  batch.clear();
}

namespace {
void inject(platform::Input& input, const InputRecord& r, InputBatch* batch) {
  if (batch)
    batch->add(r);
  else
    input.sendInput(r);
}
}  // namespace

void App::injectMove(int32_t x, int32_t y, InputBatch* batch) {
  if (auto r = moveRecord(x, y, plat.display->metrics())) inject(*plat.input, *r, batch);
}
void App::injectButton(uint8_t button, bool down, InputBatch* batch) {
  if (auto r = buttonRecord(button, down)) inject(*plat.input, *r, batch);
}
void App::injectWheel(int32_t delta, bool horizontal, InputBatch* batch) {
  inject(*plat.input, wheelRecord(delta, horizontal), batch);
}
void App::injectKey(uint16_t vk, uint16_t scan, uint32_t flags, InputBatch* batch) {
  inject(*plat.input, keyRecord(vk, scan, flags), batch);
}

void App::releaseInjected(InputBatch* batch) {
  std::unordered_map<uint16_t, KeyRecord> keys;
  std::unordered_map<uint8_t, bool> btns;
  {
    base::MutexLock lk(mu);
    keys.swap(remote.keys);
    btns.swap(remote.buttons);
  }
  for (auto& [vk, rec] : keys) injectKey(vk, rec.Scan, rec.Flags | proto::keyUp, batch);
  for (auto& [b, _] : btns) injectButton(b, false, batch);
}

void App::handleMessage(const std::shared_ptr<Peer>& peer, std::span<const std::byte> msg) {
  InputBatch batch;
  handleMessage(peer, msg, batch);
  flushInput(batch);
}

void App::handleMessage(const std::shared_ptr<Peer>& peer, std::span<const std::byte> msg, InputBatch& batch) {
  auto type = proto::messageType(msg);
  if (!type || !peer) return;
  switch (*type) {
    case proto::msgHello:
    case proto::msgScreen: {
      std::optional<proto::Screen> s;
      if (*type == proto::msgHello) {
        if (auto h = proto::decodeHello(msg)) s = h->Screen;
      } else {
        s = proto::decodeScreen(msg);
      }
      if (s && s->Width > 0 && s->Height > 0) {
        base::MutexLock lk(mu);
        peer->Screen = *s;
      }
      return;
    }
    case proto::msgEnter: {
      auto p = proto::decodePoint(msg);
      if (!p) return;
      {
        base::MutexLock lk(mu);
        remote.controlledBy = peer->Name;
        // Another PC takes control while this one drives a third: let the third go first.
        if (!control.focus.empty()) {
          leaveRemote();
          control.btnDown = 0;
        }
        requestCursor(false);
      }
      injectMove(p->X, p->Y, &batch);
      tasks.later([name = peer->Name] { logf("{} is now controlling this PC", name); });
      return;
    }
    case proto::msgLeave: {
      releaseInjected(&batch);
      bool clip;
      {
        base::MutexLock lk(mu);
        if (remote.controlledBy == peer->Name) remote.controlledBy.clear();
        clip = cfg.ClipboardSync;
      }
      if (clip && clipboard) clipboard->push(peer);  // queued, never waits
      return;
    }
    case proto::msgMove:
      if (auto p = proto::decodePoint(msg)) injectMove(p->X, p->Y, &batch);
      return;
    case proto::msgButton: {
      auto b = proto::decodeButton(msg);
      if (!b) return;
      {
        base::MutexLock lk(mu);
        if (b->Down)
          remote.buttons[b->Button] = true;
        else
          remote.buttons.erase(b->Button);
      }
      injectButton(b->Button, b->Down, &batch);
      return;
    }
    case proto::msgWheel:
      if (auto w = proto::decodeWheel(msg)) injectWheel(w->Delta, w->Horizontal, &batch);
      return;
    case proto::msgKey: {
      auto k = proto::decodeKey(msg);
      if (!k) return;
      {
        base::MutexLock lk(mu);
        if (k->Flags & proto::keyUp)
          remote.keys.erase(k->VK);
        else
          remote.keys[k->VK] = KeyRecord{k->Scan, k->Flags};
      }
      injectKey(k->VK, k->Scan, k->Flags, &batch);
      return;
    }
    case proto::msgClipboard: {
      auto text = proto::decodeClipboard(msg);
      if (!text) return;
      bool clip;
      {
        base::MutexLock lk(mu);
        clip = cfg.ClipboardSync;
      }
      if (clip && clipboard) clipboard->write(peer, std::move(*text));  // queued, never waits
      return;
    }
    case proto::msgZoneShow: {
      auto z = proto::decodeDropZone(msg);
      if (!z) return;
      flushInput(batch);
      base::MutexLock lk(mu);
      requestZone(z->Dir, z->Target, z->X, z->Y, false, 0.5);
      return;
    }
    case proto::msgZoneHide: {
      flushInput(batch);
      base::MutexLock lk(mu);
      if (!zone.local) hideZoneSoon();
      return;
    }
    case proto::msgDrop: {
      auto z = proto::decodeDropZone(msg);
      if (!z) return;
      flushInput(batch);
      uintptr_t hwnd;
      {
        base::MutexLock lk(mu);
        pendingDrop = PendingDrop{peer->Name, z->Target, z->Dir};
        hwnd = trayHwnd;
      }
      if (hwnd != 0) plat.ui->post(platform::wmApplyDrop);
      return;
    }
    default:
      return;  // keep-alives, file-stream types and unknown numbers change nothing
  }
}

}  // namespace tarnlink::engine
