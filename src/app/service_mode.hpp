// The "--service" mode: the service host.
#pragma once

#include "app/modes.hpp"
#include "platform/platform.hpp"

namespace tarnlink::app {

// Logs the start (in the data folder of `role`, the service host's), connects to the service
// control manager and supervises agents until the service is stopped; returns 0 (also when the
// program was not started as a service, which it logs). `plat` is the host's platform.
int runService(const Args& args, Role role, platform::Platform& plat);

}  // namespace tarnlink::app
