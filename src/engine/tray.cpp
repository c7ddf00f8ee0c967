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
      if (app.ext.checkUpdate) app.tasks.spawn([&app, check = app.ext.checkUpdate] { check(app, true); });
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
  auto it = app.ext.mail.find(msg);
  if (it != app.ext.mail.end() && it->second) it->second(app, wParam, lParam);
}

void installTrayIcon(App& app) {
  app.ext.mail[platform::wmTrayIcon] = [](App& a, uintptr_t, intptr_t lParam) { onTrayIcon(a, lParam); };
  app.ext.mail[platform::wmBalloon] = [](App& a, uintptr_t, intptr_t) { showPendingBalloon(a); };
}

}  // namespace tarnlink::engine
