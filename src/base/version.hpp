#pragma once

namespace tarnlink {

inline constexpr const char* kAppName = "Tarnlink";
inline constexpr const char* kVersion = "2.1.5";

// Every event the program injects carries this value in its extra-information field;
// both hooks let such events pass.
inline constexpr unsigned long long kInjectMarker = 0x544E4C4B;

}  // namespace tarnlink
