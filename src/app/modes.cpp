#include "app/modes.hpp"

#include <algorithm>

namespace tarnlink::app {

bool Args::has(std::string_view flag) const {
  return std::find(list_.begin(), list_.end(), flag) != list_.end();
}

std::string Args::value(std::string_view flag) const {
  for (size_t i = 0; i + 1 < list_.size(); ++i)
    if (list_[i] == flag) return list_[i + 1];
  return {};
}

std::string_view modeName(Mode m) {
  switch (m) {
    case Mode::Service: return "The service host";
    case Mode::Agent: return "The service agent";
    case Mode::Tray: return "The tray helper";
    case Mode::Send: return "Sending files";
    case Mode::OpenReceived: return "Opening received files";
    case Mode::Window: return "The settings window";
    case Mode::InstallService: return "Installing the service";
    case Mode::StopService: return "Stopping the service";
    case Mode::StartService: return "Starting the service";
    case Mode::Uninstall: return "The uninstaller";
    case Mode::ServiceUI: return "The service's control window";
    case Mode::Engine: return "The engine";
  }
  return "This mode";
}

ModeChoice chooseMode(const Args& a, const ModeFacts& f) {
  auto ask = [](const std::function<bool()>& fn) { return fn && fn(); };
  ModeChoice c;
  if (a.has("--service")) {
    c.mode = Mode::Service;
    c.setServiceMode = true;
  } else if (a.has("--agent")) {
    c.mode = Mode::Agent;
    c.setServiceMode = true;
  } else if (a.has("--tray")) {
    c.mode = Mode::Tray;
  } else if (a.has("--send")) {
    c.mode = Mode::Send;
  } else if (a.has("--open-received")) {
    c.mode = Mode::OpenReceived;
  } else if (a.has("--window")) {
    c.mode = Mode::Window;
    c.value = a.value("--window");
  } else if (a.has("--install-service")) {
    // The elevated installer works on the machine-wide folder.
    c.mode = Mode::InstallService;
    c.setServiceMode = true;
  } else if (a.has("--stop-service")) {
    c.mode = Mode::StopService;
  } else if (a.has("--start-service")) {
    c.mode = Mode::StartService;
  } else if (a.has("--uninstall")) {
    c.mode = Mode::Uninstall;
    c.quiet = a.has("--quiet");
  } else if (ask(f.serviceInstalledHere)) {
    c.mode = Mode::ServiceUI;
  } else {
    c.mode = Mode::Engine;
    // Only one of the two can apply: the upgrade offer needs installed(), the installer needs it false.
    bool isInstalled = ask(f.installed);
    if (a.has("--updated") && isInstalled && (f.serviceState ? f.serviceState() : 0) == 0) c.offerUpgrade = true;
    if (!isInstalled && !a.has("--portable") && !a.has("--installed") && !a.has("--updated")) c.runInstaller = true;
  }
  return c;
}

}  // namespace tarnlink::app
