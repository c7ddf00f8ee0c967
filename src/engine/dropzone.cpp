#include "engine/dropzone.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "engine/app.hpp"
#include "engine/transfer.hpp"
#include "platform/dropzone.hpp"
#include "proto/messages.hpp"

namespace tarnlink::engine {

using geom::Dir;
using platform::kZoneHeight;
using platform::kZoneWidth;

geom::Point zonePlacement(const geom::Desk& desk, Dir dir, int32_t x, int32_t y) {
  geom::Rect m = desk.Nearest(x, y);
  // 64-bit on the way: a point far outside the desk must not overflow the centring.
  int64_t left = int64_t(x) - kZoneWidth / 2, top = int64_t(y) - kZoneHeight / 2;
  switch (dir) {
    case Dir::Left: left = m.Left; break;
    case Dir::Right: left = int64_t(m.Right) - kZoneWidth; break;
    case Dir::Up: top = m.Top; break;
    default: top = int64_t(m.Bottom) - kZoneHeight; break;
  }
  left = std::max<int64_t>(m.Left, std::min<int64_t>(int64_t(m.Right) - kZoneWidth, left));
  top = std::max<int64_t>(m.Top, std::min<int64_t>(int64_t(m.Bottom) - kZoneHeight, top));
  return geom::Point{int32_t(left), int32_t(top)};
}

std::string zoneText(const std::string& target) { return "Drop to send to " + target; }

void uiShowZone(App& app) {
  app.ui.assertHeld();
  ZoneState z;
  geom::Desk desk;
  {
    base::MutexLock lk(app.mu);
    z = app.zone;
    desk = app.localDesk;
  }
  if (!z.shown || !app.plat.zone || !app.plat.zone->exists()) return;
  geom::Point p = zonePlacement(desk, z.dir, z.x, z.y);
  app.plat.zone->showZone(p.X, p.Y, zoneText(z.target));
}

void uiHideZone(App& app, int64_t showCount) {
  app.ui.assertHeld();
  {
    base::MutexLock lk(app.mu);
    if (showCount != app.zone.showCount) return;  // a newer request is showing the zone
    app.zone.shown = false;
    app.zone.hidePending = false;
  }
  if (app.plat.zone) app.plat.zone->hideZone();
}

void onFilesDropped(App& app, std::vector<std::string> paths) {
  app.ui.assertHeld();
  ZoneState z;
  {
    base::MutexLock lk(app.mu);
    z = app.zone;
    app.zone.shown = false;
    app.zone.hidePending = false;
  }
  if (app.plat.zone) app.plat.zone->hideZone();
  if (paths.empty() || z.target.empty()) return;
  logf("Dropped {} item(s) for {}", paths.size(), z.target);
  // The outcome of a drop is shown in the transfer list, the log and a notification.
  app.tasks.spawn([&app, target = z.target, paths] { (void)sendFiles(app, target, paths); });

  base::MutexLock lk(app.mu);
  if (z.local) {
    // As if the pointer had crossed the edge.
    if (app.control.focus.empty() && app.pcs.connected(z.target)) app.enterRemote(z.target, z.dir, z.alongEdge);
    return;
  }
  if (app.remote.controlledBy.empty()) return;
  if (auto ctrl = app.pcs.peer(app.remote.controlledBy)) ctrl->send(proto::buildDrop(proto::DropZone{z.dir, z.target, 0, 0}));
}

void uiApplyDropped(App& app) {
  app.ui.assertHeld();
  base::MutexLock lk(app.mu);
  PendingDrop d = std::move(app.pendingDrop);
  app.pendingDrop = {};
  app.control.zoneSent.clear();
  if (d.From.empty() || d.From != app.control.focus) return;
  auto from = app.pcs.peer(d.From);
  if (!from) return;
  double frac = from->desk().AlongEdge(app.control.vx, app.control.vy, d.Dir);
  if (d.Target == app.cfg.MachineName) {
    app.leaveRemote();
    app.returnLocalNow(d.Dir, frac);
  } else if (app.pcs.connected(d.Target)) {
    app.leaveRemote();
    app.enterRemote(d.Target, d.Dir, frac);
  }
}

namespace {
// The zone's messages: show, hide, and the drop a peer reported.
class DropZoneMail final : public MailHandler {
 public:
  explicit DropZoneMail(App& app) : app_(app) {}
  void onMail(uint32_t msg, uintptr_t wParam, intptr_t) override {
    if (msg == platform::wmShowZone) uiShowZone(app_);
    if (msg == platform::wmHideZone) uiHideZone(app_, int64_t(wParam));
    if (msg == platform::wmApplyDrop) uiApplyDropped(app_);
  }

 private:
  App& app_;
};
}  // namespace

void installDropZone(App& app) {
  auto zone = std::make_shared<DropZoneMail>(app);
  for (uint32_t msg : {platform::wmShowZone, platform::wmHideZone, platform::wmApplyDrop}) app.mail[msg] = zone;
}

void createDropZoneWindow(App& app) {
  if (!app.plat.zone) return;
  app.plat.zone->createDropZoneWindow([&app](std::vector<std::string> paths) { onFilesDropped(app, std::move(paths)); });
}

}  // namespace tarnlink::engine
