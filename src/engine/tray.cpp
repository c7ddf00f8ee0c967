#include "engine/tray.hpp"

#include "engine/app.hpp"
#include "engine/events.hpp"

namespace tarnlink::engine {

namespace {
constexpr uint32_t kWmLButtonUpIcon = 514, kWmRButtonUpIcon = 517;
}

platform::TrayMenuState trayMenuState(App& app) {
  base::MutexLock lk(app.mu);
  platform::TrayMenuState s;
  s.focus = app.control.focus;
  s.controlledBy = app.remote.controlledBy;
  s.gameLock = app.control.gameLock;
  return s;
}

void runTrayCommand(App& app, uint32_t id) {
  app.ui.assertHeld();
  switch (id) {
    case platform::kMenuOpen:
      openDashboard(app);
      return;
    case platform::kMenuCheckUpdates:
      if (!app.updates.expired()) {
        app.tasks.spawn([w = app.updates] {
          if (auto u = w.lock()) u->checkUpdate(true);
        });
      }
      return;
    case platform::kMenuBringBack:
      app.forceLocal();
      return;
    case platform::kMenuGameLock: {
      base::MutexLock lk(app.mu);
      app.toggleGameLock();
      return;
    }
    case platform::kMenuQuit:
      app.plat.ui->quitLoop();
      return;
    default:
      return;
  }
}

void showTrayMenu(App& app) {
  app.ui.assertHeld();
  if (!app.plat.tray) return;
  platform::TrayMenuState s = trayMenuState(app);
  uintptr_t window;
  {
    base::MutexLock lk(app.mu);
    window = app.trayHwnd;
  }
  if (window == 0) return;
  runTrayCommand(app, app.plat.tray->trackMenu(window, platform::trayMenu(s)));
}

void onTrayIcon(App& app, intptr_t lParam) {
  app.ui.assertHeld();
  switch (uint32_t(lParam) & 0xFFFF) {
    case kWmLButtonUpIcon:
      openDashboard(app);
      return;
    case kWmRButtonUpIcon:
      showTrayMenu(app);
      return;
    default:
      return;
  }
}

void showPendingBalloon(App& app) {
  app.ui.assertHeld();
  std::pair<std::string, std::string> b;
  uintptr_t window;
  {
    base::MutexLock lk(app.mu);
    b = app.feed.balloon;
    window = app.trayHwnd;
  }
  if (window != 0 && app.plat.tray) app.plat.tray->showBalloon(window, b.first, b.second);
}

void handleMail(App& app, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  app.ui.assertHeld();
  if (msg == platform::wmQuit) {
    app.plat.ui->quitLoop();
    return;
  }
  auto it = app.mail.find(msg);
  if (it != app.mail.end() && it->second) it->second->onMail(msg, wParam, lParam);
}

namespace {
// The icon's messages: its callback and the pending balloon.
class TrayIconMail final : public MailHandler {
 public:
  explicit TrayIconMail(App& app) : app_(app) {}
  void onMail(uint32_t msg, uintptr_t, intptr_t lParam) override {
    if (msg == platform::wmTrayIcon) onTrayIcon(app_, lParam);
    if (msg == platform::wmBalloon) showPendingBalloon(app_);
  }

 private:
  App& app_;
};
}  // namespace

void installTrayIcon(App& app) {
  auto icon = std::make_shared<TrayIconMail>(app);
  app.mail[platform::wmTrayIcon] = icon;
  app.mail[platform::wmBalloon] = icon;
}

}  // namespace tarnlink::engine
