// The command-line mode table: which single job this run of the program does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// The display name of a mode, as in "<name> is not available in this build".
std::string_view modeName(Mode m);

// What the table needs to know about this PC beyond the arguments. Each is asked only when the
// table reaches its row; an unset one answers false (service state: 0).
struct ModeFacts {
  std::function<bool()> serviceInstalledHere;  // running file is the service's, and it exists
  std::function<bool()> installed;             // running file is the per-user install location
  std::function<int()> serviceState;           // 0 when the service is not installed
};

struct ModeChoice {
  Mode mode = Mode::Engine;
  bool setServiceMode = false;  // --service, --agent, --install-service
  // An updated per-user install: offer the service 3 s after start, then go on.
  bool offerUpgrade = false;
  // Not installed and not portable: the installer runs first; the engine follows if it returns.
  bool runInstaller = false;
  std::string value;            // the address of --window
  bool quiet = false;           // --quiet with --uninstall
};

// The first row of the table that applies.
ModeChoice chooseMode(const Args& args, const ModeFacts& facts);

// "Tarnlink 2.1.5".
std::string versionText();
// The modes and options of the command line, one line each.
std::string helpText();
// The arguments that are neither a flag of this program nor the value of one, in order.
std::vector<std::string> unknownArgs(const Args& args);

}  // namespace tarnlink::app
