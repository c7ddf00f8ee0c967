// The service host's agents: what the supervisor asks of the system (the console session, agent
// processes, the named stop event) and what an agent asks of it (the input desktop, the stop event
// opened for waiting). The supervisor's rules are portable (app/supervisor); these only carry them
// out. Win32: tokens, CreateProcessAsUserW and the event "Global\TarnlinkAgentStop". Headless: child
// processes "tarnlink --agent", and a stop event and input-desktop name kept as files of the
// machine data folder, so the native service really supervises its agents.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tarnlink::platform {

// The desktops an agent runs on.
inline constexpr const char* kDesktopDefault = "Default";
inline constexpr const char* kDesktopWinlogon = "Winlogon";

// The agent's command line: "<program>" --agent --desktop <desktop> (the desktop is not quoted).
std::string agentCommandLine(const std::string& program, const std::string& desktop);
// "winsta0\<desktop>".
std::string agentDesktopPath(const std::string& desktop);

// An agent process started by the supervisor. Only the supervisor's thread uses it.
class AgentProcess {
 public:
  virtual ~AgentProcess() = default;
  // The exit code once the process has ended (asked without waiting); nullopt while it runs.
  virtual std::optional<uint32_t> exitCode() = 0;
  // Waits up to `timeout` for the process to end; true when it has.
  virtual bool waitExit(std::chrono::milliseconds timeout) = 0;
  // Ends the process at once with `code`.
  virtual void terminate(uint32_t code) = 0;
};

// The supervisor's side. Only the supervisor's thread calls it.
class AgentLauncher {
 public:
  virtual ~AgentLauncher() = default;
  // The session attached to the physical console; 0xFFFFFFFF when there is none.
  virtual uint32_t consoleSession() = 0;
  // Creates the stop event (manual reset, not signalled) and resets it, in case it existed.
  virtual Error createStopEvent() = 0;
  // Signals or resets the stop event.
  virtual void setStopEvent(bool signalled) = 0;
  // Starts the running program as an agent in `session` on `desktop` ("Default" or "Winlogon").
  virtual Result<std::unique_ptr<AgentProcess>> launchAgent(uint32_t session, const std::string& desktop) = 0;
};

// The service host's stop event, opened by an agent for waiting.
class StopEvent {
 public:
  virtual ~StopEvent() = default;
  // Waits up to `timeout`; true when the event is signalled.
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
};

// The agent's side; any thread.
class AgentSide {
 public:
  virtual ~AgentSide() = default;
  // The name of the desktop that now receives input; "" when it cannot be read.
  virtual std::string inputDesktopName() = 0;
  // The service host's stop event; null when it cannot be opened (no service host started us).
  virtual std::unique_ptr<StopEvent> openStopEvent() = 0;
};

// The build's own: Win32, or the headless one (child processes of `program`, files in the machine
// data folder). `program` is the program file agents are started from.
std::unique_ptr<AgentLauncher> makeAgentLauncher(const std::string& program);

}  // namespace tarnlink::platform
