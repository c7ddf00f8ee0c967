// Exit codes that one part of the program ends with and another acts on: the engine (and the
// agent, which is an engine) ends with them, the service host's supervisor reads them.
#pragma once

#include <cstdint>

namespace tarnlink {

// The engine could not use its port, or could not write its data folder.
inline constexpr int kExitPortUnusable = 2;
inline constexpr int kExitDataFolder = 3;

// An agent ends with these when the input desktop changed to "Default" or to "Winlogon"; the
// supervisor then starts the next agent on that desktop at once.
inline constexpr uint32_t kExitDesktopDefault = 30;
inline constexpr uint32_t kExitDesktopWinlogon = 31;

}  // namespace tarnlink
