/*
 * Ties a running engine to its surroundings with three background tasks: one waits for the stop
 * event, one compares the input desktop with the engine's own, and one keeps asking for the tray
 * helper. The first two end the engine through requestQuitCode, and all three return once `quit`
 * is raised.
 */
#include "engine/agent.hpp"

#include "base/exit_codes.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/app.hpp"
#include "platform/agents.hpp"
#include "platform/service.hpp"
#include "platform/system.hpp"

namespace tarnlink::engine {

namespace {
constexpr std::chrono::milliseconds kStopWait{1000};
// The wait for the stop event is cut in slices so that an engine quitting for another reason (a
// desktop change) is not held up to a second by this task.
constexpr int kStopWaitSlices = 10;
constexpr std::chrono::milliseconds kDesktopPoll{300};
constexpr std::chrono::seconds kTrayHelperEvery{30};
}  // namespace

// The own desktop is tested first, or an agent on Winlogon would ask itself to quit. With own
// "Default", input "winlogon" gives 31 and "default" gives 0.
int desktopExitCode(const std::string& input, const std::string& own) {
  if (input.empty() || equalFold(input, own)) return 0;
  if (equalFold(input, platform::kDesktopWinlogon)) return int(kExitDesktopWinlogon);
  if (equalFold(input, platform::kDesktopDefault)) return int(kExitDesktopDefault);
  return 0;
}

void watchAgentStop(App& app) {
  if (!app.plat.agentSide) return;
  std::shared_ptr<platform::StopEvent> ev = app.plat.agentSide->openStopEvent();
  if (!ev) return;
  App* a = &app;
  app.tasks.spawn([a, ev] {
    for (;;) {
      for (int i = 0; i < kStopWaitSlices; ++i) {
        // 1000 ms in 10 slices makes each wait 100 ms, which bounds how late a raised `quit` is
        // seen.
        if (ev->wait(kStopWait / kStopWaitSlices)) {
          logf("Service asked the agent to stop");
          a->requestQuitCode(0);
          return;
        }
        if (a->quit.raised()) return;
      }
    }
  });
}

void watchDesktop(App& app, const std::string& ownDesktop) {
  if (!app.plat.agentSide) return;
  App* a = &app;
  app.tasks.spawn([a, ownDesktop] {
    // waitFor turns true once `quit` is raised, so it is both the pause and the way out.
    while (!a->quit.waitFor(kDesktopPoll)) {
      const std::string name = a->plat.agentSide->inputDesktopName();
      if (int code = desktopExitCode(name, ownDesktop)) {
        logf("Input desktop is now {}; restarting there", name);
        a->requestQuitCode(code);
        return;
      }
    }
  });
}

void startTrayHelperLoop(App& app) {
  if (!app.plat.services || !app.plat.locations) return;
  App* a = &app;
  app.tasks.spawn([a] {
    // The body runs before the first wait, so the helper is not delayed by 30 s at start.
    do {
      sys::ensureTrayHelper(*a->plat.services, a->plat.locations->serviceExe());
    } while (!a->quit.waitFor(kTrayHelperEvery));
  });
}

}  // namespace tarnlink::engine
