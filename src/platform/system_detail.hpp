// What the portable system wrappers need from each build's layer (win32/system_win32.cpp,
// headless/system_headless.cpp). Not for callers outside platform/.
#pragma once

#include <string>

#include "base/error.hpp"
#include "platform/system.hpp"

namespace tarnlink::sys {
class ServiceControl;  // platform/service.hpp
}

namespace tarnlink::sys::detail {

// Copies the bytes of `source` into `destination`, created or truncated (mode 0666 before the
// umask natively), flushed and closed.
Error copyContents(const std::string& source, const std::string& destination);

// Deletes a file; failures ignored.
void removeFile(const std::string& path);

// Keeps a registry made by makeMemoryRegistry in "registry.json" in `folder`.
Error attachMemoryRegistry(Registry& reg, const std::string& folder);

// The build's child tools. They keep no state, so the process has one: the Platform objects point
// at it and the layer's own code uses it directly.
ChildTools& systemTools();

// The process's own service control: the real system (Win32, which the Platform points at), or
// natively the one of the default state folder.
ServiceControl& systemServiceControl();

#ifdef _WIN32
// The Windows registry (64-bit view) and the locations of this PC. The native build has no
// registry of the machine and no fixed locations: each platform object there has its own.
Registry& systemRegistry();
Locations& systemLocations();
#endif

}  // namespace tarnlink::sys::detail

namespace tarnlink::sys::detail {

// The RunResult of a finished tool: output trimmed, an error for a non-zero status that carries
// the output.
RunResult finishRun(const std::string& program, int exitCode, std::string output);
// The RunResult of a tool that could not be started.
RunResult startFailed(const std::string& program, const std::string& reason);

}  // namespace tarnlink::sys::detail
