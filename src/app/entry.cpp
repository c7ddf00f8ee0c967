#include "app/entry.hpp"

#include "app/desktop_modes.hpp"
#include "app/dispatch.hpp"
#include "app/modes.hpp"
#include "app/send_mode.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "config/process.hpp"
#include "engine/engine.hpp"
#include "platform/os.hpp"
#include "platform/system.hpp"

namespace tarnlink::app {

// The handlers of this build. A mode's code plugs in by replacing its line here.
Handlers buildHandlers() {
  Handlers h;
  h.runService = notAvailable("The service host");
  h.runEngine = [](const Args& a) { return engine::runEngine(engine::engineOptions(a.list(), config::serviceMode())); };
  h.runTrayHelper = runTrayHelper;
  h.runSendCommand = [](const Args& a) {
    auto host = platform::makePlatform();
    SendCommandDeps deps;
    deps.ui = host->platform.ui;
    deps.registry = &sys::systemRegistry();
    deps.settingsPath = config::configPath();
    deps.absolute = absoluteFromHere;
    runSendCommand(a, deps);
    return 0;
  };
  h.runOpenReceived = [](const Args&) {
    auto host = platform::makePlatform();
    runOpenReceived(*host->platform.files, *host->platform.ui);
    return 0;
  };
  h.runSettingsWindow = runSettingsWindow;
  h.installService = notAvailable("Installing the service");
  h.stopService = notAvailable("Stopping the service");
  h.startServiceNow = notAvailable("Starting the service");
  h.runUninstaller = notAvailable("The uninstaller");
  h.openServiceUI = notAvailable("The service's control window");
  // Not built yet: the offer to switch to the service (row 12) and the installer (row 13). Left
  // empty, the engine starts directly, as when the user chooses to run once.
  h.startUpgradeOffer = nullptr;
  h.runInstaller = nullptr;
  // Install facts (Windows only); unset, they answer "not installed".
  h.facts = ModeFacts{};
  return h;
}

int programMain(int argc, char** argv) {
  os::setDPIAware();
  os::returnLargeBlocks();
  Args args(os::programArgs(argc, argv));
  // The native node has no log window: show the log on the console as well.
  if (!os::isWindows()) logger().setMirror(true);
  const Handlers handlers = buildHandlers();
  ModeChoice choice = chooseMode(args, handlers.facts);
  if (choice.setServiceMode) config::setServiceMode(true);
  return dispatch(choice, args, handlers);
}

}  // namespace tarnlink::app
