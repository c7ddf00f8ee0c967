#include "app/service_mode.hpp"

#include "app/supervisor.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "config/process.hpp"
#include "platform/platform.hpp"

namespace tarnlink::app {

int runService(const Args&, Role role, platform::Platform& plat) {
  logger().open(config::dataDir(plat, role));
  logf("Service {} starting", kVersion);
  ServiceSignals signals;
  std::unique_ptr<platform::AgentLauncher> launcher = plat.serviceHost->makeAgentLauncher(plat.locations->currentProgramFile());
  Error e = plat.serviceHost->runServiceDispatcher(
      [&](platform::ServiceHostSystem& host) { serviceMain(host, *launcher, signals, realClock()); },
      [&](uint32_t control, platform::ServiceHostSystem& host) { return handleServiceControl(control, signals, host); });
  if (e.is(platform::ErrServiceHostRunning))
    logf("The service is already running; this service host ends");
  else if (e.failed())
    logf("Not started by the Service Control Manager: {}", e.text());
  return 0;
}

}  // namespace tarnlink::app
