// The supervisor and the service host's control handling, on a simulated world: a clock that only
// moves when the supervisor waits, agent processes whose exits are scripted, and scripted events
// (session changes, stop controls) at given times.
#include "app/supervisor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/log.hpp"
#include "platform/service.hpp"

namespace tarnlink::app {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// How one launched agent behaves.
struct Plan {
  std::optional<ms> exitAfter;  // ends by itself this long after its start
  uint32_t code = 0;
  bool honoursStop = true;      // ends (with 0) 100 ms after the stop event is set
  std::string launchError;      // the launch itself fails with this text
};

struct AgentRec {
  uint32_t session = 0;
  std::string desktop;
  ms startedAt{0};
  std::optional<ms> exitAt;
  uint32_t code = 0;
  bool honoursStop = true;
  std::optional<ms> exitSeenAt;  // when the supervisor first learned that it had ended
  std::optional<uint32_t> terminatedWith;
};

class World : public platform::AgentLauncher, public SupervisorClock {
 public:
  ms t{0};
  uint32_t console = 1;
  bool stopEvent = false;
  int stopEventCreates = 0;
  std::vector<std::pair<ms, bool>> stopEventChanges;
  std::vector<std::shared_ptr<AgentRec>> agents;  // every agent started, in order
  std::vector<ms> launchFailures;
  std::function<Plan(size_t attempt)> plan = [](size_t) { return Plan{}; };
  ServiceSignals* signals = nullptr;

  // Runs `fn` when the clock reaches `at`.
  void at(ms when, std::function<void()> fn) { events_.emplace(when, std::move(fn)); }

  // ---- the clock ----
  SteadyTime now() override { return SteadyTime(t); }
  void waitUntil(SteadyTime deadline, ServiceSignals& s) override {
    const ms until = std::chrono::duration_cast<ms>(deadline.time_since_epoch());
    for (;;) {
      if (s.pending()) return;
      auto it = events_.begin();
      if (it == events_.end() || it->first > until) {
        t = std::max(t, until);
        return;
      }
      t = std::max(t, it->first);
      auto fn = std::move(it->second);
      events_.erase(it);
      fn();
    }
  }

  // ---- the launcher ----
  uint32_t consoleSession() override { return console; }
  Error createStopEvent() override {
    ++stopEventCreates;
    stopEvent = false;
    return {};
  }
  void setStopEvent(bool on) override {
    stopEvent = on;
    stopEventChanges.emplace_back(t, on);
  }
  Result<std::unique_ptr<platform::AgentProcess>> launchAgent(uint32_t session, const std::string& desktop) override;

  // Every event still due up to `until` runs (stop controls that arrive while the agent stops).
  void runEventsUpTo(ms until) {
    while (!events_.empty() && events_.begin()->first <= until) {
      auto it = events_.begin();
      t = std::max(t, it->first);
      auto fn = std::move(it->second);
      events_.erase(it);
      fn();
    }
  }

 private:
  std::multimap<ms, std::function<void()>> events_;
  size_t attempts_ = 0;
};

class FakeProcess : public platform::AgentProcess {
 public:
  FakeProcess(World& w, std::shared_ptr<AgentRec> r) : w_(w), r_(std::move(r)) {}
  std::optional<uint32_t> exitCode() override {
    if (!r_->exitAt || *r_->exitAt > w_.t) return std::nullopt;
    if (!r_->exitSeenAt) r_->exitSeenAt = w_.t;
    return r_->code;
  }
  bool waitExit(ms timeout) override {
    if (!r_->exitAt && w_.stopEvent && r_->honoursStop) {
      r_->exitAt = w_.t + 100ms;
      r_->code = 0;
    }
    const ms limit = w_.t + timeout;
    if (r_->exitAt && *r_->exitAt <= limit) {
      w_.runEventsUpTo(std::max(w_.t, *r_->exitAt));
      w_.t = std::max(w_.t, *r_->exitAt);
      return true;
    }
    w_.runEventsUpTo(limit);
    w_.t = limit;
    return false;
  }
  void terminate(uint32_t code) override {
    r_->terminatedWith = code;
    r_->exitAt = w_.t;
    r_->code = code;
  }

 private:
  World& w_;
  std::shared_ptr<AgentRec> r_;
};

Result<std::unique_ptr<platform::AgentProcess>> World::launchAgent(uint32_t session, const std::string& desktop) {
  Plan p = plan(attempts_++);
  if (!p.launchError.empty()) {
    launchFailures.push_back(t);
    return std::unexpected(Error(p.launchError));
  }
  auto r = std::make_shared<AgentRec>();
  r->session = session;
  r->desktop = desktop;
  r->startedAt = t;
  r->honoursStop = p.honoursStop;
  if (p.exitAfter) {
    r->exitAt = t + *p.exitAfter;
    r->code = p.code;
  }
  agents.push_back(r);
  return std::unique_ptr<platform::AgentProcess>(new FakeProcess(*this, r));
}

// Runs the supervisor until the stop control that `world` raises at `stopAt`.
void supervise(World& w, ServiceSignals& s, ms stopAt) {
  w.signals = &s;
  w.at(stopAt, [&s] { s.raiseStop(); });
  superviseAgents(w, s, w);
}

// The log lines of one case (the message after the time stamp): the log starts empty for it, so
// its repeat limit and its 200 recent lines are the case's own.
struct LogMark {
  LogMark() { logger().reset(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& l : logger().recent(Logger::kRecentMax)) {
      auto p = l.find("  ");
      out.push_back(p == std::string::npos ? l : l.substr(p + 2));
    }
    return out;
  }
  bool has(const std::string& line) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (auto& l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST(Supervisor, EachExitCodeDecidesTheNextDesktopAndDelay) {
  // The first agent ends with 31 (so the second runs on Winlogon); the second ends with the code
  // under test; the third shows the reaction.
  struct Case {
    uint32_t code;
    std::string nextDesktop;
    ms delay;  // from the supervisor seeing the exit to the next start
    bool logged;
  } cases[] = {
      {0, "Winlogon", 0ms, false},   {30, "Default", 0ms, false}, {31, "Winlogon", 0ms, false},
      {1, "Winlogon", 1000ms, true}, {2, "Winlogon", 1000ms, true}, {259, "Winlogon", 1000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    LogMark log;
    World w;
    ServiceSignals s;
    w.plan = [&](size_t i) {
      if (i == 0) return Plan{150ms, kExitDesktopWinlogon};
      if (i == 1) return Plan{1000ms, c.code};
      return Plan{};
    };
    supervise(w, s, 20s);
    ASSERT_GE(w.agents.size(), 3u);
    EXPECT_EQ(w.agents[0]->desktop, "Default");
    EXPECT_EQ(w.agents[1]->desktop, "Winlogon");
    // 31 is replaced in the pass that sees it: no wait for another tick.
    EXPECT_EQ(w.agents[1]->startedAt, *w.agents[0]->exitSeenAt);
    EXPECT_EQ(w.agents[2]->desktop, c.nextDesktop);
    const ms gap = w.agents[2]->startedAt - *w.agents[1]->exitSeenAt;
    EXPECT_GE(gap, c.delay);
    EXPECT_LT(gap, c.delay + kSupervisorTick);
    if (c.delay == 0ms) {
      EXPECT_EQ(gap, 0ms);
    }
    EXPECT_EQ(log.has("Agent exited with code " + std::to_string(c.code)), c.logged);
    EXPECT_EQ(w.agents.size(), 3u);  // the third keeps running until the stop
    EXPECT_TRUE(log.has("Service stopped"));
  }
}

TEST(Supervisor, BackOffGrowsToTenSecondsAndAnExitZeroResetsIt) {
  World w;
  ServiceSignals s;
  // Thirteen agents fail at once, the fourteenth ends normally, the fifteenth fails again.
  w.plan = [](size_t i) {
    if (i < 13) return Plan{0ms, 1};
    if (i == 13) return Plan{500ms, 0};
    if (i == 14) return Plan{0ms, 1};
    return Plan{};
  };
  supervise(w, s, 200s);
  ASSERT_GE(w.agents.size(), 16u);
  const int expected[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10, 10};
  for (size_t i = 0; i < 13; ++i) {
    const ms gap = w.agents[i + 1]->startedAt - *w.agents[i]->exitSeenAt;
    EXPECT_GE(gap, ms(expected[i] * 1000)) << i;
    EXPECT_LT(gap, ms(expected[i] * 1000) + kSupervisorTick) << i;
  }
  // The exit 0 restarts at once and forgets the thirteen failures: the next failure waits 1 s.
  EXPECT_EQ(w.agents[14]->startedAt, *w.agents[13]->exitSeenAt);
  const ms gap = w.agents[15]->startedAt - *w.agents[14]->exitSeenAt;
  EXPECT_GE(gap, 1000ms);
  EXPECT_LT(gap, 1000ms + kSupervisorTick);
}

TEST(Supervisor, FailedStartsBackOffAndASuccessfulStartDoesNotReset) {
  LogMark log;
  World w;
  ServiceSignals s;
  w.plan = [](size_t i) {
    if (i < 3) return Plan{.launchError = "access denied"};
    if (i == 3) return Plan{2000ms, 5};
    return Plan{};
  };
  supervise(w, s, 60s);
  ASSERT_EQ(w.launchFailures.size(), 3u);
  EXPECT_EQ(w.launchFailures[0], kSupervisorTick);  // the first tick tries at once
  for (int i = 0; i < 2; ++i) {
    const ms gap = w.launchFailures[size_t(i) + 1] - w.launchFailures[size_t(i)];
    EXPECT_GE(gap, ms((i + 1) * 1000));
    EXPECT_LT(gap, ms((i + 1) * 1000) + kSupervisorTick);
  }
  EXPECT_EQ(log.count("Couldn't start agent in session 1 on Default: access denied"), 3);
  ASSERT_GE(w.agents.size(), 2u);
  // Three failed starts and one failed agent: the fourth failure waits 4 s.
  const ms gap = w.agents[1]->startedAt - *w.agents[0]->exitSeenAt;
  EXPECT_GE(gap, 4000ms);
  EXPECT_LT(gap, 4000ms + kSupervisorTick);
}

TEST(Supervisor, SessionChangeStopsTheAgentAndStartsOnDefaultInTheNewSession) {
  struct Case {
    const char* name;
    bool signalled;  // the session-change control arrives with the change
  } cases[] = {{"control", true}, {"seen at the next tick", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogMark log;
    World w;
    ServiceSignals s;
    w.plan = [](size_t i) { return i == 0 ? Plan{150ms, kExitDesktopWinlogon} : Plan{}; };
    const ms change = 5050ms;  // between two ticks
    w.at(change, [&] {
      w.console = 2;
      if (c.signalled) s.offerSessionChange();
    });
    supervise(w, s, 20s);
    ASSERT_EQ(w.agents.size(), 3u);
    ASSERT_EQ(w.agents[1]->desktop, "Winlogon");
    EXPECT_EQ(w.agents[1]->session, 1u);
    EXPECT_FALSE(w.agents[1]->terminatedWith);  // it heeded the stop event
    EXPECT_EQ(w.agents[2]->session, 2u);
    EXPECT_EQ(w.agents[2]->desktop, "Default");
    // Stopping takes the agent 100 ms; with the control the supervisor wakes at once.
    const ms wake = w.agents[2]->startedAt - 100ms;
    if (c.signalled)
      EXPECT_EQ(wake, change);
    else
      EXPECT_EQ(wake, 5200ms);
    EXPECT_TRUE(log.has("Console session changed (1 -> 2)"));
    // The stop event was set for the stop and reset after it.
    ASSERT_GE(w.stopEventChanges.size(), 2u);
    EXPECT_EQ(w.stopEventChanges[0], std::make_pair(wake, true));
    EXPECT_EQ(w.stopEventChanges[1], std::make_pair(wake + 100ms, false));
  }
}

TEST(Supervisor, NoConsoleSessionStopsTheAgentAndStartsNone) {
  LogMark log;
  World w;
  ServiceSignals s;
  w.at(2000ms, [&] { w.console = sys::kNoConsoleSession; });
  w.at(9000ms, [&] { w.console = 3; });
  supervise(w, s, 12s);
  ASSERT_EQ(w.agents.size(), 2u);
  EXPECT_EQ(w.agents[0]->session, 1u);
  ASSERT_TRUE(w.agents[0]->exitAt);
  EXPECT_LE(*w.agents[0]->exitAt, 2000ms + kSupervisorTick + 100ms);
  EXPECT_TRUE(log.has("Console session changed (1 -> 4294967295)"));
  // Nothing until a session is attached again; then one agent there, on Default.
  EXPECT_GE(w.agents[1]->startedAt, 9000ms);
  EXPECT_LT(w.agents[1]->startedAt, 9000ms + kSupervisorTick);
  EXPECT_EQ(w.agents[1]->session, 3u);
  EXPECT_EQ(w.agents[1]->desktop, "Default");
}

TEST(Supervisor, AnAgentThatIgnoresTheStopIsTerminatedWithOneAfterFourSeconds) {
  LogMark log;
  World w;
  ServiceSignals s;
  w.plan = [](size_t) { return Plan{.honoursStop = false}; };
  supervise(w, s, 3000ms);
  ASSERT_EQ(w.agents.size(), 1u);
  EXPECT_EQ(w.agents[0]->terminatedWith, 1u);
  EXPECT_EQ(*w.agents[0]->exitAt, 3000ms + kAgentStopWait);
  EXPECT_EQ(w.stopEventChanges, (std::vector<std::pair<ms, bool>>{{3000ms, true}, {7000ms, false}}));
  EXPECT_EQ(w.stopEventCreates, 1);
  EXPECT_TRUE(log.has("Service stopped"));
}

// A service host that records what it is asked.
class RecordingHost : public ServiceHostSystem {
 public:
  std::vector<std::string> calls;
  std::vector<ServiceStatus> statuses;
  std::vector<std::pair<std::string, std::vector<std::string>>> tools;
  void registerHandler() override { calls.push_back("register"); }
  void setStatus(const ServiceStatus& st) override {
    calls.push_back("status " + std::to_string(st.state));
    statuses.push_back(st);
  }
  void runTool(const std::string& program, const std::vector<std::string>& args) override {
    calls.push_back("run " + program);
    tools.emplace_back(program, args);
  }
};

TEST(ServiceHost, MainReportsRunningAppliesTheDescriptorSupervisesThenReportsStopped) {
  World w;
  ServiceSignals s;
  RecordingHost host;
  w.signals = &s;
  // A stop control, and a second one while the agent is being stopped.
  w.at(2000ms, [&] { handleServiceControl(kControlStop, s, host); });
  w.at(2050ms, [&] { handleServiceControl(kControlShutdown, s, host); });
  w.at(2060ms, [&] { handleServiceControl(kControlInterrogate, s, host); });
  serviceMain(host, w, s, w);

  EXPECT_EQ(host.calls, (std::vector<std::string>{"register", "status 4", "run sc.exe", "status 3", "status 3",
                                                  "status 1"}));
  ASSERT_EQ(host.tools.size(), 1u);
  EXPECT_EQ(host.tools[0].second,
            (std::vector<std::string>{"sdset", "Tarnlink",
                                      "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
                                      "(A;;CCLCSWRPWPLORC;;;AU)"}));
  const ServiceStatus running{0x10, 4, 0x85, 0}, stopping{0x10, 3, 0, 5000}, stopped{0x10, 1, 0, 0};
  EXPECT_EQ(host.statuses, (std::vector<ServiceStatus>{running, stopping, stopping, stopped}));
  // The second stop changed nothing else: one agent, stopped once through the event.
  ASSERT_EQ(w.agents.size(), 1u);
  EXPECT_EQ(w.stopEventChanges, (std::vector<std::pair<ms, bool>>{{2000ms, true}, {2100ms, false}}));
  EXPECT_FALSE(w.agents[0]->terminatedWith);
}

TEST(ServiceHost, ControlsOtherThanStopOnlySignalOrDoNothing) {
  struct Case {
    uint32_t control;
    bool stop, sessionChange;
    size_t statuses;
  } cases[] = {
      {kControlStop, true, false, 1},          {kControlShutdown, true, false, 1},
      {kControlSessionChange, false, true, 0}, {kControlInterrogate, false, false, 0},
      {2 /* pause */, false, false, 0},        {0x40 /* preshutdown */, false, false, 0},
  };
  for (const auto& c : cases) {
    ServiceSignals s;
    RecordingHost host;
    EXPECT_EQ(handleServiceControl(c.control, s, host), 0u);
    EXPECT_EQ(s.stopRaised(), c.stop) << c.control;
    EXPECT_EQ(s.takeSessionChange(), c.sessionChange) << c.control;
    EXPECT_EQ(host.statuses.size(), c.statuses) << c.control;
  }
  // Session changes queue one deep: a second offer while one waits is dropped.
  ServiceSignals s;
  RecordingHost host;
  handleServiceControl(kControlSessionChange, s, host);
  handleServiceControl(kControlSessionChange, s, host);
  EXPECT_TRUE(s.takeSessionChange());
  EXPECT_FALSE(s.takeSessionChange());
}

}  // namespace
}  // namespace tarnlink::app
