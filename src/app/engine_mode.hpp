// The engine mode (the default, and --agent): wires the engine, the local HTTP server and the
// platform together, runs the message loop on the calling thread and shuts everything down in
// order. This is the one place that knows all three; the engine itself knows nothing of HTTP.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/modes.hpp"
#include "base/error.hpp"
#include "base/exit_codes.hpp"
#include "base/role.hpp"
#include "platform/platform.hpp"

namespace tarnlink::engine {
class App;
}

namespace tarnlink::app {

struct EngineOptions {
  // The per-user program, or the service's agent (no icon, no message boxes).
  Role role = Role::User;
  std::string desktop;      // --desktop: the agent's desktop name
  bool updated = false;     // --updated
  bool installed = false;   // --installed
  bool background = false;  // --background: no dashboard at start
  // --listen: the address the TCP port and the UDP socket are bound to ("" = all addresses), so
  // several engines can share one port number on 127.0.0.x.
  std::string listenAddress;
  // --data-dir: the folder of settings, log and cursor marker (default: the data folder).
  std::string dataDir;
  // Arguments the program does not know; each is named in one warning line and otherwise ignored.
  std::vector<std::string> unknownArgs;
  // The platform to run on; null for the build's own.
  platform::Platform* platform = nullptr;
  // Called on the UI thread right before the message loop runs (tests, harnesses).
  std::function<void(engine::App&)> started;

  bool agent() const { return role == Role::Agent; }
};

// The options of the engine mode from the program's arguments, for `role` (the mode table's).
EngineOptions engineOptions(const Args& args, Role role);

// Runs the engine until a quit is requested; returns the exit code (0; kExitPortUnusable,
// kExitDataFolder; or the code chosen with requestQuitCode).
int runEngine(const EngineOptions& opts);

// The message-box text for a listen that failed because the port is taken.
std::string portInUseMessage(int port, const Error& err, const std::string& settingsPath);
// The message-box text for any failed listen on `address` ("" = every address): the port in use,
// or what else went wrong.
std::string listenFailedMessage(int port, const std::string& address, const Error& err, const std::string& settingsPath);

}  // namespace tarnlink::app
