// Which of its jobs this run of the program does. The mode table picks it from the command line
// and hands it to the mode it runs; nothing reads it from a process-wide setting.
#pragma once

namespace tarnlink {

enum class Role {
  User,         // the per-user program, and every mode a user starts by hand
  Agent,        // an engine the service host started ("--agent"), running as the system account
  ServiceHost,  // the service itself ("--service")
  Installer,    // the elevated installer of the service ("--install-service")
};

// The service host, its agents and the elevated installer work on the machine-wide data folder;
// everyone else on the user's own.
constexpr bool machineWide(Role r) { return r != Role::User; }

}  // namespace tarnlink
