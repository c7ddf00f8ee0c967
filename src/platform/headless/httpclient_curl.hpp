// The native build's HTTP client loads libcurl by its soname only while requests run.
#pragma once

#include <string>

namespace tarnlink::platform::headless {

// The library that requests load, and the Debian package that installs it (named in the error
// when it is missing).
inline constexpr const char* kHttpLibrary = "libcurl.so.4";
inline constexpr const char* kHttpLibraryPackage = "libcurl4";

// Makes later requests load `soname` instead (tests); returns the name used before.
std::string setHttpLibrary(std::string soname);
// Whether the library is loaded now.
bool httpLibraryLoaded();

}  // namespace tarnlink::platform::headless
