// Starting a program with another account's token in a session of its own: the one place that
// calls CreateProcessAsUserW, for the service's programs in the signed-in user's session and for
// the agents it runs as the local system account on that session's desktops.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.hpp"
#include "platform/win32/handle.hpp"

namespace tarnlink::win32 {

struct UserProcess {
  HANDLE token = nullptr;        // a primary token; the process runs in its session as its account
  std::string application;       // the program file; "" takes it from the command line's first word
  std::string commandLine;       // the whole command line, program name first
  std::string desktop;           // the window station and desktop ("winsta0\\default")
  std::string workDir;           // "" for the caller's current folder
  void* environment = nullptr;   // a CreateEnvironmentBlock block (UTF-16); null for the caller's own
};

// Starts the program hidden (CREATE_NO_WINDOW) and gives its process handle; its thread handle is
// closed. The error is "CreateProcessAsUserW: " and the system's reason.
Result<Handle> startAsUser(const UserProcess& p);

}  // namespace tarnlink::win32
