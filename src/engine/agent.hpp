// The agent's own tasks: the engine started by the service host ("--agent") ends when the service
// asks it to stop, or when the input desktop changes to the other desktop (the host then starts an
// agent there), and keeps the tray helper running in the signed-in user's session.
#pragma once

#include <string>

namespace tarnlink::engine {

class App;

// The exit code that a read of the input desktop asks for while running on `ownDesktop`: 31 for
// "Winlogon", 30 for "Default" (ignoring case), 0 (keep running) for the agent's own desktop, an
// empty name (unreadable) and any other desktop (a screen saver).
int desktopExitCode(const std::string& inputDesktop, const std::string& ownDesktop);

// Opens the service host's stop event; when there is one, a task waits on it a second at a time
// and ends the engine with 0 once it is signalled. Without one (not started by a service host)
// nothing happens.
void watchAgentStop(App& app);
// A task that reads the input desktop every 300 ms and ends the engine with 30 or 31 when it
// changed to the other desktop.
void watchDesktop(App& app, const std::string& ownDesktop);
// A task that starts the installed program as tray helper in the user's session now and every
// 30 s, until the engine quits.
void startTrayHelperLoop(App& app);

}  // namespace tarnlink::engine
