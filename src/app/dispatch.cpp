#include "app/dispatch.hpp"

#include <cstdio>

namespace tarnlink::app {

Handlers::Run notAvailable(std::string name) {
  return [name = std::move(name)](const Args&) {
    std::fprintf(stderr, "%s is not available in this build\n", name.c_str());
    return 1;
  };
}

int dispatch(const ModeChoice& c, const Args& args, const Handlers& h) {
  auto run = [&](const Handlers::Run& fn) { return fn ? fn(args) : notAvailable(std::string(modeName(c.mode)))(args); };
  switch (c.mode) {
    case Mode::Service: return run(h.runService);
    case Mode::Agent: return run(h.runEngine);
    case Mode::Help: return run(h.showHelp);
    case Mode::Version: return run(h.showVersion);
    case Mode::Tray: return run(h.runTrayHelper);
    case Mode::Send: return run(h.runSendCommand);
    case Mode::OpenReceived: return run(h.runOpenReceived);
    case Mode::Window: return run(h.runSettingsWindow);
    case Mode::InstallService: return run(h.installService);
    case Mode::StopService: return run(h.stopService);
    case Mode::StartService: return run(h.startServiceNow);
    case Mode::Uninstall: return run(h.runUninstaller);
    case Mode::ServiceUI: return run(h.openServiceUI);
    case Mode::Engine:
      if (c.offerUpgrade && h.startUpgradeOffer) h.startUpgradeOffer(args);
      // Without an installer in this build the engine runs as if the user chose to run once.
      if (c.runInstaller && h.runInstaller) {
        if (std::optional<int> code = h.runInstaller(args)) return *code;
      }
      return run(h.runEngine);
  }
  return 1;
}

}  // namespace tarnlink::app
