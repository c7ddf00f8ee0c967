// Focus switching: which PC the physical mouse and keyboard drive, and moving that focus when the
// pointer is pushed off an outer edge. Everything here runs with App::mu held (except the desk
// loop and the monitor enumeration) and only queues work: messages to peers, cursor requests,
// log lines.
#include <algorithm>

#include "base/log.hpp"
#include "engine/app.hpp"
#include "proto/messages.hpp"

namespace tarnlink::engine {

using geom::Dir;

std::string App::neighbor(const std::string& name, Dir dir) const {
  geom::Positions pos;
  for (auto& [n, p] : cfg.Positions) pos[n] = geom::Pos{p.X, p.Y};
  // The callback runs inside Neighbor, with `mu` still held.
  return geom::Neighbor(pos, name, dir, cfg.WrapAround, [this](const std::string& n) REQUIRES(mu) {
    if (n == cfg.MachineName) return true;
    auto p = pcs.peer(n);
    return p && p->usable();
  });
}

Point App::parkPoint() const {
  platform::ScreenMetrics m = plat.display->metrics();
  return Point{m.primaryWidth / 2, m.primaryHeight / 2};
}

geom::Desk App::enumMonitors() const {
  std::vector<geom::Rect> rects;
  for (auto& m : plat.display->monitors()) rects.push_back(geom::Rect{m.left, m.top, m.right, m.bottom});
  return geom::Desk::Sorted(std::move(rects));
}

static int32_t clampStep(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

bool App::onMouseMove(int32_t x, int32_t y) {
  if (control.focus.empty()) {
    if (control.gameLock) return false;
    Dir dir = localDesk.OuterEdge(x, y);
    if (dir == Dir::None) return false;
    std::string target = neighbor(cfg.MachineName, dir);
    if (target.empty() || target == cfg.MachineName) return false;
    double frac = localDesk.AlongEdge(x, y, dir);
    if (control.btnDown < 1) {
      enterRemote(target, dir, frac);
      return true;
    }
    // A drag reached the edge: offer the drop zone instead of crossing.
    requestZone(dir, target, x, y, true, frac);
    return false;
  }

  auto peer = focusedPeer();
  if (!peer) {
    returnLocalNow(Dir::None, 0.5);
    return true;
  }
  if (x == control.park.X && y == control.park.Y) return true;  // the echo of parking the cursor
  // The hook thread's own copy of the desk, reused from move to move.
  thread_local geom::Desk desk;
  peer->deskInto(desk);
  geom::MoveResult r = desk.Move(control.vx, control.vy, clampStep(int64_t(x) - control.park.X),
                                 clampStep(int64_t(y) - control.park.Y));
  control.vx = r.X;
  control.vy = r.Y;
  if (r.Hit != Dir::None && !control.gameLock) {
    std::string n = neighbor(control.focus, r.Hit);
    if (control.btnDown > 0) {
      if (!n.empty() && n != control.focus) {
        std::string key = n + "/" + std::string(geom::String(r.Hit));
        if (key != control.zoneSent) {
          control.zoneSent = key;
          peer->send(proto::buildZoneShow(proto::DropZone{r.Hit, n, control.vx, control.vy}));
        }
      }
    } else {
      double frac = desk.AlongEdge(control.vx, control.vy, r.Hit);
      if (n == cfg.MachineName) {
        leaveRemote();
        returnLocalNow(r.Hit, frac);
        return true;
      }
      if (!n.empty() && n != control.focus) {
        leaveRemote();
        enterRemote(n, r.Hit, frac);
        return true;
      }
    }
  }
  peer->send(proto::shortMove(control.vx, control.vy));
  return true;
}

void App::enterRemote(const std::string& name, Dir dir, double frac) {
  std::shared_ptr<Peer> peer = pcs.peer(name);
  if (!peer) return;
  Point e = peer->desk().Entry(dir, frac);
  control.vx = e.X;
  control.vy = e.Y;
  if (control.focus.empty()) {
    control.park = parkPoint();
    plat.input->setCursorPos(control.park.X, control.park.Y);
    if (cfg.HideCursor) requestCursor(true);
  }
  control.focus = name;
  control.btnDown = 0;
  usage.Switches++;
  peer->send(proto::shortEnter(control.vx, control.vy));
  if (cfg.ClipboardSync && clipboard) clipboard->push(peer);  // queued, never waits
  tasks.later([name, d = std::string(geom::String(dir))] { logf("Controlling {} (moved {})", name, d); });
}

void App::leaveRemote() {
  if (auto peer = focusedPeer()) {
    for (auto& [vk, rec] : control.sentKeys) peer->send(proto::shortKey(vk, rec.Scan, rec.Flags | proto::keyUp));
    for (auto& [b, _] : control.sentBtns) peer->send(proto::shortButton(b, false));
    if (!control.zoneSent.empty()) peer->send(proto::buildZoneHide());
    peer->send(proto::buildLeave());
  }
  control.zoneSent.clear();
  control.sentKeys = {};
  control.sentBtns = {};
  control.focus.clear();
}

Point App::returnLocal(Dir dir, double frac) {
  Point p = (dir == Dir::None || localDesk.Empty()) ? parkPoint() : localDesk.Entry(dir, frac);
  control.focus.clear();
  control.btnDown = 0;
  requestCursor(false);
  tasks.later([] { logf("Back on this PC"); });
  return p;
}

void App::returnLocalNow(Dir dir, double frac) {
  Point p = returnLocal(dir, frac);
  plat.input->setCursorPos(p.X, p.Y);
}

void App::toggleGameLock() {
  control.gameLock = !control.gameLock;
  if (control.gameLock) usage.GameLocks++;
  bool on = control.gameLock;
  std::string name = control.focus.empty() ? "this PC" : control.focus;
  tasks.later([on, name, notifier = notifier.get()] {
    if (on) {
      logf("Game lock ON: mouse stays on {}", name);
      if (notifier) notifier->notify("Game lock on", "The mouse stays on " + name + ". Press Ctrl+Alt+G to unlock.");
    } else {
      logf("Game lock OFF");
      if (notifier) notifier->notify("Game lock off", "The mouse can move between PCs again.");
    }
  });
}

void App::forceLocal() {
  base::MutexLock lk(mu);
  if (!control.focus.empty()) {
    leaveRemote();
    returnLocalNow(Dir::None, 0.5);
  }
}

void App::deskLoop() {
  while (!quit.waitFor(std::chrono::seconds(2))) {
    geom::Desk d = enumMonitors();
    base::MutexLock lk(mu);
    localDesk = std::move(d);
    // Whenever the focus is home the cursor must be visible, whatever happened meanwhile.
    if (control.focus.empty()) requestCursor(false);
  }
}

// The drop zone's state; the window that shows it is driven from the UI thread by wmShowZone and
// wmHideZone.
void App::requestZone(Dir dir, const std::string& target, int32_t x, int32_t y, bool local, double frac) {
  // A drag that comes back to the edge while the zone waits to hide keeps it: the new request
  // outdates the pending hide.
  if (zone.shown && !zone.hidePending && zone.dir == dir && zone.target == target && zone.local == local) return;
  zone.shown = true;
  zone.hidePending = false;
  zone.showCount++;
  zone.dir = dir;
  zone.target = target;
  zone.x = x;
  zone.y = y;
  zone.alongEdge = frac;
  zone.local = local;
  if (trayHwnd != 0) plat.ui->post(platform::wmShowZone);
}

void App::hideZoneSoon() {
  if (!zone.shown) return;
  int64_t showCount = zone.showCount;
  if (trayHwnd == 0) return;
  zone.hidePending = true;
  tasks.later([ui = plat.ui, showCount] { ui->post(platform::wmHideZone, uintptr_t(showCount)); }, kZoneHideDelay);
}

}  // namespace tarnlink::engine
