// The two processes the user sees beside the engine: the tray helper (--tray) and the settings
// window (--window <address>).
#pragma once

#include "app/modes.hpp"
#include "platform/platform.hpp"

namespace tarnlink::app {

// The whole "--tray" mode: one helper per session ("--wait" waits about 10 s for an older one to
// go); returns 0 when it ends.
int runTrayHelper(const Args& args, platform::Platform& plat);

// The whole "--window" mode; returns when the window has closed.
int runSettingsWindow(const Args& args, platform::Platform& plat);

}  // namespace tarnlink::app
