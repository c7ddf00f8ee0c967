#include "app/supervisor.hpp"

#include <algorithm>
#include <thread>

#include "base/log.hpp"
#include "base/thread_annotations.hpp"
#include "platform/service.hpp"

namespace tarnlink::app {

void ServiceSignals::raiseStop() {
  {
    base::MutexLock lk(mu_);
    stop_ = true;
  }
  cv_.notifyAll();
}

bool ServiceSignals::stopRaised() const {
  base::MutexLock lk(mu_);
  return stop_;
}

void ServiceSignals::offerSessionChange() {
  {
    base::MutexLock lk(mu_);
    sessionChange_ = true;  // a second offer while one waits is the same one
  }
  cv_.notifyAll();
}

bool ServiceSignals::takeSessionChange() {
  base::MutexLock lk(mu_);
  return std::exchange(sessionChange_, false);
}

bool ServiceSignals::pending() const {
  base::MutexLock lk(mu_);
  return stop_ || sessionChange_;
}

void ServiceSignals::waitUntil(SteadyTime deadline) {
  base::MutexLock lk(mu_);
  cv_.waitUntil(mu_, deadline, [&]() REQUIRES(mu_) { return stop_ || sessionChange_; });
}

namespace {

class RealClock final : public SupervisorClock {
 public:
  SteadyTime now() override { return std::chrono::steady_clock::now(); }
  void waitUntil(SteadyTime deadline, ServiceSignals& signals) override { signals.waitUntil(deadline); }
};

// The supervisor's state; only its own thread touches it.
class Supervisor {
 public:
  Supervisor(platform::AgentLauncher& l, SupervisorClock& c) : launcher_(l), clock_(c) {}

  void pass() {
    const uint32_t d = launcher_.consoleSession();
    if (agent_ && agentSession_ != d) {
      logf("Console session changed ({} -> {})", agentSession_, d);
      stopAgent();
      desktop_ = platform::kDesktopDefault;
    }
    if (agent_) {
      std::optional<uint32_t> code = agent_->exitCode();
      if (!code) return;
      agent_.reset();
      onExit(*code);
      if (failures_ > 0) notBefore_ = clock_.now() + backoff();
    }
    if (!agent_ && d != sys::kNoConsoleSession && clock_.now() >= notBefore_) {
      auto a = launcher_.launchAgent(d, desktop_);
      if (a) {
        agent_ = std::move(*a);
        agentSession_ = d;
      } else {
        ++failures_;
        notBefore_ = clock_.now() + backoff();
        logf("Couldn't start agent in session {} on {}: {}", d, desktop_, a.error().text());
      }
    }
  }

  // Asks the agent to stop through the event, and ends it after 4 s if it has not gone by then.
  void stopAgent() {
    if (!agent_) return;
    launcher_.setStopEvent(true);
    if (!agent_->waitExit(kAgentStopWait)) agent_->terminate(1);
    launcher_.setStopEvent(false);
    agent_.reset();
  }

 private:
  void onExit(uint32_t code) {
    switch (code) {
      case 0:
        failures_ = 0;
        break;
      case kExitDesktopDefault:
        desktop_ = platform::kDesktopDefault;
        failures_ = 0;
        break;
      case kExitDesktopWinlogon:
        desktop_ = platform::kDesktopWinlogon;
        failures_ = 0;
        break;
      default:
        logf("Agent exited with code {}", code);
        ++failures_;
    }
  }

  std::chrono::seconds backoff() const { return std::chrono::seconds(std::min(failures_, kMaxBackoffSeconds)); }

  platform::AgentLauncher& launcher_;
  SupervisorClock& clock_;
  std::unique_ptr<platform::AgentProcess> agent_;
  uint32_t agentSession_ = sys::kNoConsoleSession;
  std::string desktop_ = platform::kDesktopDefault;
  int failures_ = 0;
  SteadyTime notBefore_{};  // the zero time: always passed
};

}  // namespace

SupervisorClock& realClock() {
  static RealClock c;
  return c;
}

void superviseAgents(platform::AgentLauncher& launcher, ServiceSignals& signals, SupervisorClock& clock) {
  if (Error e = launcher.createStopEvent(); e.failed()) logf("Could not create the agent stop event: {}", e.text());
  Supervisor sup(launcher, clock);
  SteadyTime nextTick = clock.now() + kSupervisorTick;
  for (;;) {
    clock.waitUntil(nextTick, signals);
    if (signals.stopRaised()) break;
    // A tick and a session change are handled alike; ticks missed while busy are not made up.
    signals.takeSessionChange();
    const SteadyTime now = clock.now();
    while (nextTick <= now) nextTick += kSupervisorTick;
    sup.pass();
  }
  sup.stopAgent();
  logf("Service stopped");
}

ServiceStatus statusFor(uint32_t state) {
  ServiceStatus s;
  s.state = state;
  if (state == sys::kServiceRunning) s.controlsAccepted = 0x85;
  if (state == sys::kServiceStopPending) s.waitHint = 5000;
  return s;
}

uint32_t handleServiceControl(uint32_t control, ServiceSignals& signals, ServiceHostSystem& host) {
  switch (control) {
    case kControlStop:
    case kControlShutdown:
      host.setStatus(statusFor(sys::kServiceStopPending));
      signals.raiseStop();
      break;
    case kControlSessionChange:
      signals.offerSessionChange();
      break;
    default:
      break;
  }
  return 0;
}

void serviceMain(ServiceHostSystem& host, platform::AgentLauncher& launcher, ServiceSignals& signals,
                 SupervisorClock& clock) {
  host.registerHandler();
  host.setStatus(statusFor(sys::kServiceRunning));
  host.runTool("sc.exe", {"sdset", std::string(sys::kServiceName), kServiceSddl});
  superviseAgents(launcher, signals, clock);
  host.setStatus(statusFor(sys::kServiceStopped));
}

}  // namespace tarnlink::app
