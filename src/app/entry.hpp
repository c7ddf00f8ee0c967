#pragma once

#include "app/modes.hpp"

namespace tarnlink::platform {
struct Platform;  // platform/platform.hpp
}

namespace tarnlink::app {

// The handlers of this build, over `plat` (which must outlive them).
Handlers buildHandlers(platform::Platform& plat);

// Reads the command line, picks exactly one mode and returns the process exit code.
int programMain(int argc, char** argv);

}  // namespace tarnlink::app
