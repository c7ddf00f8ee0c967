// The service host's agents: what the supervisor asks of the system (the console session, agent
// processes, the named stop event) and what an agent asks of it (the input desktop, the stop event
// opened for waiting). The supervisor's rules are portable (app/supervisor); these only carry them
// out. Win32: tokens, CreateProcessAsUserW and the event "Global\TarnlinkAgentStop". Headless: child
// processes "tarnlink --agent", and a stop event and input-desktop name kept as files of the
// machine data folder, so the native service really supervises its agents.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// ---- the service host's connection to the service control manager ----------------------------------

// The SERVICE_STATUS record (fields not here are 0).
struct ServiceStatus {
  uint32_t type = 0x10;  // SERVICE_WIN32_OWN_PROCESS
  uint32_t state = 0;
  uint32_t controlsAccepted = 0;
  uint32_t waitHint = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// What the service host asks of the system besides agents.
class ServiceHostSystem {
 public:
  virtual ~ServiceHostSystem() = default;
  // Registers the control handler (RegisterServiceCtrlHandlerExW); the result is ignored.
  virtual void registerHandler() = 0;
  // SetServiceStatus with the stored status handle; the result is ignored.
  virtual void setStatus(const ServiceStatus& status) = 0;
  // Runs a console tool and waits for it; output and result are ignored.
  virtual void runTool(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Connects to the service control manager and runs `serviceMain` on the service's thread; every
// control that arrives is handed to `control` (which must not block). Returns once the service has
// stopped, or at once with the error when the process was not started as a service. The native
// build has no service control manager: it runs `serviceMain` here, turns SIGTERM and SIGINT into
// the stop control, and keeps the state file that its serviceState() reads.
// The native build also returns ErrServiceHostRunning at once, without touching the state file,
// while another service host of the same machine data folder runs.
using ServiceMainFn = std::function<void(ServiceHostSystem&)>;
using ServiceControlFn = std::function<uint32_t(uint32_t control, ServiceHostSystem&)>;
Error runServiceDispatcher(const ServiceMainFn& serviceMain, const ServiceControlFn& control);
extern const Error ErrServiceHostRunning;

// The build's own: Win32, or the headless one (child processes of `program`, files in the machine
// data folder). `program` is the program file agents are started from.
std::unique_ptr<AgentLauncher> makeAgentLauncher(const std::string& program);

// The service host's part as the Platform hands it out (Platform::serviceHost): the dispatcher
// and the agents' launcher, each the layer's own above.
class ServiceHosting {
 public:
  virtual ~ServiceHosting() = default;
  virtual Error runServiceDispatcher(const ServiceMainFn& serviceMain, const ServiceControlFn& control) = 0;
  virtual std::unique_ptr<AgentLauncher> makeAgentLauncher(const std::string& program) = 0;
};

}  // namespace tarnlink::platform
