// The service host: it keeps exactly one agent (the engine with "--agent") running in the console
// session, on the desktop that receives input, and reports its state to the service control
// manager. Everything here is portable; the system's side is platform::AgentLauncher and
// ServiceHostSystem (platform/agents.hpp; Win32, or the native build's own).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/exit_codes.hpp"
#include "base/thread_annotations.hpp"
#include "platform/agents.hpp"

namespace tarnlink::app {

using SteadyTime = std::chrono::steady_clock::time_point;

// The two signals of the service host: a one-shot stop, and session changes in a queue of one
// (a change offered while one waits is dropped). Raised by the control handler (never blocks),
// waited for by the supervisor.
class ServiceSignals {
 public:
  // Raises the stop (later calls do nothing).
  void raiseStop();
  bool stopRaised() const;
  // Offers one session change; dropped if one is already waiting.
  void offerSessionChange();
  // Takes the waiting session change, if any.
  bool takeSessionChange();
  // True when a stop or a session change is waiting.
  bool pending() const;
  // Waits until `deadline` (steady clock) or until something is pending.
  void waitUntil(SteadyTime deadline);

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  bool sessionChange_ GUARDED_BY(mu_) = false;
};

// The supervisor's clock: real time, or a fake that tests move.
class SupervisorClock {
 public:
  virtual ~SupervisorClock() = default;
  virtual SteadyTime now() = 0;
  // Returns at `deadline`, or earlier as soon as `signals` has something pending.
  virtual void waitUntil(SteadyTime deadline, ServiceSignals& signals) = 0;
};
SupervisorClock& realClock();

// The supervisor's timing.
inline constexpr std::chrono::milliseconds kSupervisorTick{400};
inline constexpr std::chrono::milliseconds kAgentStopWait{4000};
inline constexpr int kMaxBackoffSeconds = 10;

// Keeps one agent running until the stop is raised, then stops it. Runs on the calling thread.
void superviseAgents(platform::AgentLauncher& launcher, ServiceSignals& signals, SupervisorClock& clock);

// ---- the service host ----------------------------------------------------------------------------

using platform::ServiceStatus;
using platform::ServiceHostSystem;

// The record for a state: controls 0x85 (stop, shutdown, session change) only while running, a
// wait hint of 5000 ms only while stopping.
ServiceStatus statusFor(uint32_t state);

inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlSessionChange = 14;

// The security descriptor applied to the service at every start: the system account and
// Administrators manage it; Authenticated Users may query, start and stop it.
inline constexpr const char* kServiceSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPWPLORC;;;AU)";

// The control handler's work: stop and shutdown report STOP_PENDING and raise the stop; a session
// change is offered to the supervisor; anything else does nothing. Never blocks; returns 0.
uint32_t handleServiceControl(uint32_t control, ServiceSignals& signals, ServiceHostSystem& host);

// The service's main routine: handler, RUNNING, the security descriptor, supervision, STOPPED.
void serviceMain(ServiceHostSystem& host, platform::AgentLauncher& launcher, ServiceSignals& signals,
                 SupervisorClock& clock);

}  // namespace tarnlink::app
