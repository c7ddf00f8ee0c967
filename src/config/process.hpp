// Values that belong to the whole process, made once when it starts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarnlink::config {

// 12 lower-case hex characters that identify this run of the engine to the tray helper.
const std::string& bootID();
// 32 lower-case hex characters that the local HTTP API demands.
const std::string& dashboardToken();
// Wall-clock time when the process started.
std::chrono::system_clock::time_point startTime();

}  // namespace tarnlink::config
