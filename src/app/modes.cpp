#include "app/modes.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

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

namespace {

using R = Role;
using H = Handlers;

// The modes, in the order they are tried.
constexpr ModeRow kModeTable[] = {
    {Mode::Service, {"--service"}, "The service host", R::ServiceHost, &H::runService,
     {{{"--service", "the service host (started by the system)"}}}},
    {Mode::Agent, {"--agent"}, "The service agent", R::Agent, &H::runEngine,
     {{{"--agent --desktop NAME", "the service's agent on desktop NAME (started by the service)"}}}},
    {Mode::Help, {"--help", "-h", "/?"}, "The help", R::User, &H::showHelp, {{{"--help", "show this help"}}}},
    {Mode::Version, {"--version"}, "The version", R::User, &H::showVersion, {{{"--version", "show the version"}}}},
    {Mode::Tray, {"--tray"}, "The tray helper", R::User, &H::runTrayHelper,
     {{{"--tray [--wait]", "show the icon of the running service in the notification area"}}}},
    {Mode::Send, {"--send"}, "Sending files", R::User, &H::runSendCommand,
     {{{"--send PC PATH", "send a file or folder to PC through the running engine"}}}},
    {Mode::OpenReceived, {"--open-received"}, "Opening received files", R::User, &H::runOpenReceived,
     {{{"--open-received", "open the folder of received files"}}}},
    {Mode::Window, {"--window"}, "The settings window", R::User, &H::runSettingsWindow,
     {{{"--window ADDRESS", "show the dashboard at ADDRESS in a window of its own"}}}},
    // The elevated installer works on the machine-wide folder.
    {Mode::InstallService, {"--install-service"}, "Installing the service", R::Installer, &H::installService,
     {{{"--install-service", "install the service (asks for elevation)"}}}},
    {Mode::StopService, {"--stop-service"}, "Stopping the service", R::User, &H::stopService,
     {{{"--stop-service", "stop the service"}}}},
    {Mode::StartService, {"--start-service"}, "Starting the service", R::User, &H::startServiceNow,
     {{{"--start-service", "start the service"}}}},
    {Mode::Uninstall, {"--uninstall"}, "The uninstaller", R::User, &H::runUninstaller,
     {{{"--uninstall [--quiet]", "remove Tarnlink from this PC"}}}},
    {Mode::ServiceUI, {}, "The service's control window", R::User, &H::openServiceUI, {}},
    {Mode::Engine,
     {},
     "The engine",
     R::User,
     &H::runEngine,
     {{{"(no mode)", "run for this user and open the dashboard"},
       {"--portable", "never offer to install this copy (Windows)"},
       {"--background", "do not open the dashboard at start"},
       {"--listen ADDRESS", "listen on this address only (default: every address)"},
       {"--data-dir FOLDER", "keep settings and log in FOLDER"},
       {"--installed, --updated", "set by the installer and the updater when they start it"}}}},
};

bool present(const Args& a, const ModeRow& row) {
  for (std::string_view f : row.flags)
    if (!f.empty() && a.has(f)) return true;
  return false;
}

}  // namespace

std::span<const ModeRow> modeTable() { return kModeTable; }

const ModeRow& modeRow(Mode m) {
  for (const ModeRow& row : kModeTable)
    if (row.mode == m) return row;
  return kModeTable[std::size(kModeTable) - 1];  // every mode has its row
}

std::string_view modeName(Mode m) { return modeRow(m).name; }

ModeChoice chooseMode(const Args& a, const ModeFacts& f) {
  auto ask = [](const std::function<bool()>& fn) { return fn && fn(); };
  ModeChoice c;
  const ModeRow* chosen = nullptr;
  for (const ModeRow& row : kModeTable) {
    if (present(a, row)) {
      chosen = &row;
      break;
    }
    if (row.mode == Mode::ServiceUI && ask(f.serviceInstalledHere)) {
      chosen = &row;
      break;
    }
  }
  if (!chosen) chosen = &modeRow(Mode::Engine);
  c.mode = chosen->mode;
  c.role = chosen->role;
  if (c.mode == Mode::Window) c.value = a.value("--window");
  if (c.mode == Mode::Uninstall) c.quiet = a.has("--quiet");
  if (c.mode == Mode::Engine) {
    // Only one of the two can apply: the upgrade offer needs installed(), the installer needs it false.
    bool isInstalled = ask(f.installed);
    if (a.has("--updated") && isInstalled && (f.serviceState ? f.serviceState() : 0) == 0) c.offerUpgrade = true;
    if (!isInstalled && !a.has("--portable") && !a.has("--installed") && !a.has("--updated")) c.runInstaller = true;
  }
  return c;
}

Handlers::Run notAvailable(std::string name) {
  return [name = std::move(name)](const Args&, const ModeChoice&) {
    std::fprintf(stderr, "%s is not available in this build\n", name.c_str());
    return 1;
  };
}

int dispatch(const ModeChoice& c, const Args& args, const Handlers& h) {
  const ModeRow& row = modeRow(c.mode);
  // Without an installer in this build the engine runs as if the user chose to run once.
  if (c.mode == Mode::Engine && c.runInstaller && h.runInstaller) {
    if (std::optional<int> code = h.runInstaller(args)) return *code;
  }
  const Handlers::Run& run = h.*row.run;
  if (!run) return notAvailable(std::string(row.name))(args, c);
  return run(args, c);
}

namespace {

// Every flag of the program, and those of them that take the next argument as their value.
constexpr std::array<std::string_view, 23> kFlags = {
    "--service",     "--agent",          "--help",         "-h",           "/?",          "--version",
    "--tray",        "--wait",           "--send",         "--open-received", "--window", "--install-service",
    "--stop-service", "--start-service", "--uninstall",    "--quiet",      "--desktop",   "--background",
    "--installed",   "--updated",        "--portable",     "--listen",     "--data-dir"};
constexpr std::array<std::string_view, 4> kValueFlags = {"--window", "--desktop", "--listen", "--data-dir"};

// The modes that the system starts, listed last in the help.
bool startedBySystem(const ModeRow& row) { return row.role == Role::ServiceHost || row.role == Role::Agent; }

}  // namespace

std::string versionText() { return std::string(kAppName) + " " + kVersion; }

std::string helpText() {
  std::string out = versionText() +
                    ": one mouse and keyboard for several PCs.\n"
                    "\n"
                    "Usage: tarnlink [mode] [options]\n";
  auto lines = [&](const ModeRow& row) {
    for (const HelpLine& l : row.help) {
      if (l.usage.empty()) break;
      std::string usage(l.usage);
      usage.resize(std::max<size_t>(usage.size() + 2, 24), ' ');
      out += "\n  " + usage + std::string(l.text);
    }
  };
  lines(modeRow(Mode::Engine));
  for (const ModeRow& row : kModeTable)
    if (row.mode != Mode::Engine && !startedBySystem(row)) lines(row);
  for (const ModeRow& row : kModeTable)
    if (startedBySystem(row)) lines(row);
  return out;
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
