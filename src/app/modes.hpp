// The command-line mode table: which single job this run of the program does, in which role, and
// who runs it. One row per mode (kModeTable in modes.cpp): its flags, its name, its role, the
// handler that runs it and its lines of the help, which the table prints for --help.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/role.hpp"

namespace tarnlink::app {

// The arguments after the program name. A flag is present when one argument equals it exactly
// (case matters), wherever it stands.
class Args {
 public:
  Args() = default;
  explicit Args(std::vector<std::string> list) : list_(std::move(list)) {}

  bool has(std::string_view flag) const;
  // The argument right after the first occurrence of `flag` that has an argument after it;
  // empty if there is none.
  std::string value(std::string_view flag) const;
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::vector<std::string> list_;
};

enum class Mode {
  Service,         // --service
  Agent,           // --agent
  Help,            // --help (also -h, /?): the modes and options
  Version,         // --version
  Tray,            // --tray
  Send,            // --send
  OpenReceived,    // --open-received
  Window,          // --window <address>
  InstallService,  // --install-service
  StopService,     // --stop-service
  StartService,    // --start-service
  Uninstall,       // --uninstall [--quiet]
  ServiceUI,       // the installed service's own file, service present
  Engine,          // everything else
};

// What the table needs to know about this PC beyond the arguments. Each is asked only when the
// table reaches its row; an unset one answers false (service state: 0).
struct ModeFacts {
  std::function<bool()> serviceInstalledHere;  // running file is the service's, and it exists
  std::function<bool()> installed;             // running file is the per-user install location
  std::function<int()> serviceState;           // 0 when the service is not installed
};

struct ModeChoice {
  Mode mode = Mode::Engine;
  // The role of the chosen row: the service host, an agent, the elevated installer, else the user.
  Role role = Role::User;
  // An updated per-user install: offer the service 3 s after start, then go on.
  bool offerUpgrade = false;
  // Not installed and not portable: the installer runs first; the engine follows if it returns.
  bool runInstaller = false;
  std::string value;            // the address of --window
  bool quiet = false;           // --quiet with --uninstall
};

// The handlers of one build (entry.cpp fills them); the table names, for each mode, which of them
// runs it. An empty one answers "<name> is not available in this build".
struct Handlers {
  // Runs the chosen mode with the program's arguments; returns the process exit code.
  using Run = std::function<int(const Args&, const ModeChoice&)>;

  Run runService;
  Run runEngine;  // the agent and the ordinary engine, told apart by the choice's role
  Run runTrayHelper;
  Run runSendCommand;
  Run runOpenReceived;
  Run runSettingsWindow;
  Run installService;
  Run stopService;
  Run startServiceNow;
  Run runUninstaller;
  Run openServiceUI;
  Run showHelp;
  Run showVersion;

  // For a program file that is neither installed nor portable: the installer. It returns the exit
  // code the process ends with, or nothing when the user chose to run once; empty when not built,
  // and then the engine starts as if the user had chosen to run once.
  std::function<std::optional<int>(const Args&)> runInstaller;

  ModeFacts facts;
};

// One line of the help: "  <usage>  <text>", the texts in one column.
struct HelpLine {
  std::string_view usage, text;
};

// One row of the mode table.
struct ModeRow {
  Mode mode;
  // Any one of them picks the row; rows are tried in table order, so the first row whose flag is
  // present wins. A row without flags is picked by the installation facts (ServiceUI) or is the
  // last, the engine that runs when nothing else applies.
  std::array<std::string_view, 3> flags;
  // As in "<name> is not available in this build".
  std::string_view name;
  Role role;
  Handlers::Run Handlers::*run;
  // Its lines of the help. The engine's (the mode without a flag, and its options) come first,
  // the modes the system starts (service host, agent) last, the others in table order.
  std::array<HelpLine, 6> help;
};

// The rows in the order they are tried.
std::span<const ModeRow> modeTable();

// The row of a mode.
const ModeRow& modeRow(Mode m);
// The display name of a mode, as in "<name> is not available in this build".
std::string_view modeName(Mode m);

// The first row of the table that applies.
ModeChoice chooseMode(const Args& args, const ModeFacts& facts);

// A handler that writes "<name> is not available in this build" (stderr) and returns 1.
Handlers::Run notAvailable(std::string name);

// Runs the chosen mode with the row's handler and returns its exit code. For the engine, the
// installer runs first when the choice asks for it and the build has one.
int dispatch(const ModeChoice& choice, const Args& args, const Handlers& handlers);

// "Tarnlink 2.1.5".
std::string versionText();
// The modes and options of the command line, one line each, from the table.
std::string helpText();
// The arguments that are neither a flag of this program nor the value of one, in order.
std::vector<std::string> unknownArgs(const Args& args);

}  // namespace tarnlink::app
