#include "app/entry.hpp"

#include <chrono>
#include <functional>

#include "app/desktop_modes.hpp"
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
#include "platform/start.hpp"
#include "platform/service.hpp"
#include "platform/system.hpp"

namespace tarnlink::app {

namespace {

// The offer to switch to the service, for a per-user engine that an update has just replaced: made
// three seconds after the engine started. The offer runs on a task of the engine's own, so it ends with the engine; a "Yes" that switched
// to the service ends this engine.
void startUpgradeOffer(engine::App& app) {
  engine::App* a = &app;
  app.tasks.spawn([a] {
    if (a->quit.waitFor(std::chrono::seconds(3))) return;
    auto host = systemSetup(a->plat);
    if (offerServiceUpgrade(*host, *a->plat.ui)) a->requestQuit();
  });
}

int withSetup(platform::Platform& plat, const std::function<void(SetupSystem&, platform::Ui&)>& fn) {
  auto host = systemSetup(plat);
  fn(*host, *plat.ui);
  return 0;
}

}  // namespace

// The handlers of this build; the mode table (modes.cpp) says which runs each mode. A mode's code
// plugs in by replacing its line here.
Handlers buildHandlers(platform::Platform& plat) {
  platform::Platform* p = &plat;
  // The native node never offers installation and always runs as it is.
  const bool offersInstallation = plat.locations->offersInstallation();
  Handlers h;
  h.runService = [p](const Args& a, const ModeChoice& c) { return runService(a, c.role, *p); };
  h.runEngine = [offersInstallation](const Args& a, const ModeChoice& c) {
    EngineOptions opts = engineOptions(a, c.role);
    if (offersInstallation && c.offerUpgrade) opts.started = startUpgradeOffer;
    return runEngine(opts);
  };
  h.runTrayHelper = [p](const Args& a, const ModeChoice&) { return runTrayHelper(a, *p); };
  h.showHelp = [p](const Args&, const ModeChoice&) {
    p->ui->tell(helpText());
    return 0;
  };
  h.showVersion = [p](const Args&, const ModeChoice&) {
    p->ui->tell(versionText());
    return 0;
  };
  h.runSendCommand = [p](const Args& a, const ModeChoice& c) {
    SendCommandDeps deps;
    deps.ui = p->ui;
    deps.registry = p->registry;
    deps.files = p->files;
    deps.http = [http = p->http](const platform::HttpRequest& req) { return http->request(req); };
    deps.settingsPath = config::configPath(*p, c.role);
    deps.absolute = absoluteFromHere;
    return runSendCommand(a, deps);
  };
  h.runOpenReceived = [p](const Args&, const ModeChoice&) {
    runOpenReceived(*p->files, *p->ui);
    return 0;
  };
  h.runSettingsWindow = [p](const Args& a, const ModeChoice&) { return runSettingsWindow(a, *p); };
  h.installService = [p](const Args&, const ModeChoice&) { return installService(*systemSetup(*p)); };
  h.stopService = [p](const Args&, const ModeChoice&) {
    (void)p->tools->run("sc.exe", {"stop", kServiceName});
    return 0;
  };
  h.startServiceNow = [p](const Args&, const ModeChoice&) {
    (void)sys::startServiceNow(*p->services);
    return 0;
  };
  h.runUninstaller = [p](const Args&, const ModeChoice& c) {
    return withSetup(*p, [&](SetupSystem& s, platform::Ui& ui) { runUninstaller(s, ui, c.quiet); });
  };
  h.openServiceUI = [p](const Args&, const ModeChoice&) {
    return withSetup(*p, [](SetupSystem& s, platform::Ui& ui) { openServiceUI(s, ui); });
  };
  if (offersInstallation) {
    h.runInstaller = [p](const Args&) -> std::optional<int> {
      std::optional<int> code;
      withSetup(*p, [&](SetupSystem& s, platform::Ui& ui) { code = runInstaller(s, ui); });
      return code;
    };
    h.facts.serviceInstalledHere = [p] {
      return samePath(p->locations->currentProgramFile(), p->locations->serviceExe()) &&
             p->services->serviceState() != sys::kServiceNone;
    };
    h.facts.installed = [p] { return p->locations->installed(); };
    h.facts.serviceState = [p] { return int(p->services->serviceState()); };
  }
  return h;
}

int programMain(int argc, char** argv) {
  Args args(platform::beginProcess(argc, argv));
  // The platform of the mode table and of the modes that need no engine; the engine makes its own.
  std::unique_ptr<platform::PlatformHost> host = platform::makePlatform();
  if (host->platform.process->showsLogOnConsole()) logger().setMirror(true);
  const Handlers handlers = buildHandlers(host->platform);
  return dispatch(chooseMode(args, handlers.facts), args, handlers);
}

}  // namespace tarnlink::app
