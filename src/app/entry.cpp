#include "app/entry.hpp"

#include <atomic>
#include <chrono>
#include <functional>

#include "app/desktop_modes.hpp"
#include "app/dispatch.hpp"
#include "app/engine_mode.hpp"
#include "app/modes.hpp"
#include "app/install_mode.hpp"
#include "app/send_mode.hpp"
#include "app/setup_mode.hpp"
#include "app/setup_system.hpp"
#include "app/service_mode.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "config/config.hpp"
#include "config/process.hpp"
#include "engine/app.hpp"
#include "platform/os.hpp"
#include "platform/service.hpp"
#include "platform/system.hpp"

namespace tarnlink::app {

namespace {

// Set when the mode table asks for the offer to switch to the service (a per-user engine that an
// update has just replaced); the engine then makes the offer three seconds after it started.
std::atomic<bool> offerUpgrade{false};

// The offer runs on a task of the engine's own, so it ends with the engine; a "Yes" that switched
// to the service ends this engine.
void startUpgradeOffer(engine::App& app) {
  engine::App* a = &app;
  app.tasks.spawn([a] {
    if (a->quit.waitFor(std::chrono::seconds(3))) return;
    auto host = systemSetup();
    if (offerServiceUpgrade(*host, *a->plat.ui)) a->requestQuit();
  });
}

int withPlatformUi(const std::function<void(SetupSystem&, platform::Ui&)>& fn) {
  auto host = systemSetup();
  auto plat = platform::makePlatform();
  fn(*host, *plat->platform.ui);
  return 0;
}

}  // namespace

// The handlers of this build. A mode's code plugs in by replacing its line here.
Handlers buildHandlers() {
  Handlers h;
  h.runService = runService;
  h.runEngine = [](const Args& a) {
    EngineOptions opts = engineOptions(a, config::serviceMode());
    if (offerUpgrade.exchange(false)) opts.started = startUpgradeOffer;
    return runEngine(opts);
  };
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
  h.installService = [](const Args&) { return installService(*systemSetup()); };
  h.stopService = [](const Args&) {
    (void)sys::run("sc.exe", {"stop", kServiceName});
    return 0;
  };
  h.startServiceNow = [](const Args&) {
    (void)sys::startServiceNow();
    return 0;
  };
  h.runUninstaller = [](const Args& a) {
    return withPlatformUi([&](SetupSystem& s, platform::Ui& ui) { runUninstaller(s, ui, a.has("--quiet")); });
  };
  h.openServiceUI = [](const Args&) {
    return withPlatformUi([](SetupSystem& s, platform::Ui& ui) { openServiceUI(s, ui); });
  };
  // Installing is a Windows matter: the native node never offers it and always runs as it is.
  if (os::isWindows()) {
    h.startUpgradeOffer = [](const Args&) { offerUpgrade = true; };
    h.runInstaller = [](const Args&) -> std::optional<int> {
      std::optional<int> code;
      withPlatformUi([&](SetupSystem& s, platform::Ui& ui) { code = runInstaller(s, ui); });
      return code;
    };
    h.facts.serviceInstalledHere = [] {
      return samePath(config::currentProgramFile(), sys::serviceExe()) && sys::serviceState() != 0;
    };
    h.facts.installed = [] { return sys::installed(); };
    h.facts.serviceState = [] { return int(sys::serviceState()); };
  }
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
