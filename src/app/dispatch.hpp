// The handlers the mode table dispatches to. Each mode's code plugs its entry function in here
// (entry.cpp builds the table); a mode that is not part of this build answers with one line
// "<mode> is not available in this build" and a non-zero exit code.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/modes.hpp"

namespace tarnlink::platform {
struct Platform;  // platform/platform.hpp
}

namespace tarnlink::app {

struct Handlers {
  // Returns the process exit code.
  using Run = std::function<int(const Args&)>;

  Run runService;         // --service
  Run runEngine;          // --agent and the ordinary engine
  Run runTrayHelper;      // --tray
  Run runSendCommand;     // --send
  Run runOpenReceived;    // --open-received
  Run runSettingsWindow;  // --window (address: args.value("--window"))
  Run installService;     // --install-service
  Run stopService;        // --stop-service
  Run startServiceNow;    // --start-service
  Run runUninstaller;     // --uninstall (quiet: args.has("--quiet"))
  Run openServiceUI;      // the installed service's own file was started
  Run showHelp;           // --help
  Run showVersion;        // --version

  // For an updated per-user install: starts the background offer to switch to the service; empty when not built.
  std::function<void(const Args&)> startUpgradeOffer;
  // For a program file that is neither installed nor portable: the installer. It returns the exit code the process ends with, or nothing when the
  // user chose to run once; empty when not built, and then the engine starts as if the user had
  // chosen to run once.
  std::function<std::optional<int>(const Args&)> runInstaller;

  ModeFacts facts;
};

// A handler that writes "<name> is not available in this build" (stderr) and returns 1.
Handlers::Run notAvailable(std::string name);

// The handlers of this build (entry.cpp).
Handlers buildHandlers(platform::Platform& plat);

// Runs the chosen mode and returns its exit code. The caller has applied choice.setServiceMode.
int dispatch(const ModeChoice& choice, const Args& args, const Handlers& handlers);

}  // namespace tarnlink::app
