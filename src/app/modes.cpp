#include "app/modes.hpp"

#include <algorithm>
#include <array>

#include "base/version.hpp"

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
    case Mode::Help: return "The help";
    case Mode::Version: return "The version";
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
  } else if (a.has("--help") || a.has("-h") || a.has("/?")) {
    c.mode = Mode::Help;
  } else if (a.has("--version")) {
    c.mode = Mode::Version;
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

namespace {

// Every flag of the program, and those of them that take the next argument as their value.
constexpr std::array<std::string_view, 23> kFlags = {
    "--service",     "--agent",          "--help",         "-h",           "/?",          "--version",
    "--tray",        "--wait",           "--send",         "--open-received", "--window", "--install-service",
    "--stop-service", "--start-service", "--uninstall",    "--quiet",      "--desktop",   "--background",
    "--installed",   "--updated",        "--portable",     "--listen",     "--data-dir"};
constexpr std::array<std::string_view, 4> kValueFlags = {"--window", "--desktop", "--listen", "--data-dir"};

}  // namespace

std::string versionText() { return std::string(kAppName) + " " + kVersion; }

std::string helpText() {
  return versionText() +
         ": one mouse and keyboard for several PCs.\n"
         "\n"
         "Usage: tarnlink [mode] [options]\n"
         "\n"
         "  (no mode)               run for this user and open the dashboard\n"
         "  --portable              never offer to install this copy (Windows)\n"
         "  --background            do not open the dashboard at start\n"
         "  --listen ADDRESS        listen on this address only (default: every address)\n"
         "  --data-dir FOLDER       keep settings and log in FOLDER\n"
         "  --send PC PATH          send a file or folder to PC through the running engine\n"
         "  --open-received         open the folder of received files\n"
         "  --window ADDRESS        show the dashboard at ADDRESS in a window of its own\n"
         "  --tray [--wait]         show the icon of the running service in the notification area\n"
         "  --install-service       install the service (asks for elevation)\n"
         "  --start-service         start the service\n"
         "  --stop-service          stop the service\n"
         "  --uninstall [--quiet]   remove Tarnlink from this PC\n"
         "  --service               the service host (started by the system)\n"
         "  --agent --desktop NAME  the service's agent on desktop NAME (started by the service)\n"
         "  --installed, --updated  set by the installer and the updater when they start it\n"
         "  --help                  show this help\n"
         "  --version               show the version";
}

std::vector<std::string> unknownArgs(const Args& a) {
  const auto& list = a.list();
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& arg = list[i];
    if (std::find(kValueFlags.begin(), kValueFlags.end(), arg) != kValueFlags.end()) {
      ++i;  // its value, whatever it looks like
      continue;
    }
    if (std::find(kFlags.begin(), kFlags.end(), arg) == kFlags.end()) out.push_back(arg);
  }
  return out;
}

}  // namespace tarnlink::app
