// The engine's notification icon: what a click on it does, its menu, and showing the pending
// balloon. The icon itself belongs to the tray window (platform Ui); the menu's content comes
// from platform/tray.hpp, shared with the tray helper.
#pragma once

#include <cstdint>

#include "platform/tray.hpp"

namespace tarnlink::engine {

class App;

// The menu's state under `mu`: focus, controlledBy, game lock.
platform::TrayMenuState trayMenuState(App& app);

// The functions here run on the UI thread (checked: App::ui).
// Shows the menu at the cursor and carries out the choice. UI thread, without `mu`.
void showTrayMenu(App& app);
// Carries out one menu command (kMenuOpen ... kMenuQuit); kMenuNone and unknown ones do nothing.
// UI thread, without `mu`.
void runTrayCommand(App& app, uint32_t id);

// The icon's callback (wmTrayIcon): a left click opens the dashboard, a right click the menu.
void onTrayIcon(App& app, intptr_t lParam);
// wmBalloon: shows the pending balloon on the icon.
void showPendingBalloon(App& app);

// The tray window's handling of its private messages: wmQuit ends the message loop, the others go
// to their handlers in App::mail. UI thread.
void handleMail(App& app, uint32_t msg, uintptr_t wParam, intptr_t lParam);

// Makes the icon the handler of the tray window's wmTrayIcon and wmBalloon (App::mail).
void installTrayIcon(App& app);

}  // namespace tarnlink::engine
