// Starting a program that nobody waits for, natively. It runs as a grandchild in a session of its
// own with its standard streams on /dev/null, so that it never becomes our zombie.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarnlink::sys::headless {

// Starts `program` with `args` in `dir` (the current folder when empty); `searchPath` looks a bare
// name up in PATH, as a shell would. Reports a program that could not be started (missing, not
// executable, a folder that cannot be entered); returns once it has been started.
Error startDetachedProcess(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                           bool searchPath);

}  // namespace tarnlink::sys::headless
