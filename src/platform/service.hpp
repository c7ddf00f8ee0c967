// The service "Tarnlink" as other programs see it (its state, starting it, waiting for it), the
// session this process runs in, and starting programs as the user signed in at the physical
// console (the tray helper, Explorer windows for received files).
//
// ServiceControl is the seam: one implementation per build (Win32: the service control manager and
// the WTS session calls; headless: a state file kept by the native service host, and programs
// started as this user), reached through the Platform's `services`. The portable rules (waiting,
// the command lines) take a ServiceControl so that tests can drive them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlink::sys {

// The service's name in the service control manager.
inline constexpr std::string_view kServiceName = "Tarnlink";

// Service states as the service control manager numbers them; 0 means there is no service here.
inline constexpr uint32_t kServiceNone = 0;
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceContinuePending = 5;
inline constexpr uint32_t kServicePausePending = 6;
inline constexpr uint32_t kServicePaused = 7;

// No session is attached to the physical console (WTSGetActiveConsoleSessionId).
inline constexpr uint32_t kNoConsoleSession = 0xFFFFFFFF;

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // The service's current state; kServiceNone when the service control manager or the service
  // cannot be opened (the service is not installed) or the query fails. Any thread.
  virtual uint32_t serviceState() = 0;
  // Asks for the service to start ("sc.exe start Tarnlink"); output and result are not examined.
  virtual void startService() = 0;
  // The session id of this process; 0 when it cannot be read.
  virtual uint32_t currentSession() = 0;
  // The session attached to the physical console; kNoConsoleSession when there is none.
  virtual uint32_t consoleSession() = 0;
  // Starts `application` with `commandLine` (its full command line, program name first) as the
  // user signed in at the physical console, on that user's normal desktop ("winsta0\default"),
  // in `workDir` (none when empty). False when nobody is signed in there or the start fails; true
  // once the process exists. Nothing waits for the process.
  virtual bool launchInUserSession(const std::string& application, const std::string& commandLine,
                                   const std::string& workDir) = 0;
  // Waits `d` (the pause between two state queries; tests replace it).
  virtual void sleepFor(std::chrono::milliseconds d) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

// ---- the rules, on any ServiceControl -------------------------------------------------------------

// True as soon as the service's state equals `state` (the first query is made before any pause),
// querying every 300 ms; false once `timeout` has passed without it.
bool waitServiceState(ServiceControl& sc, uint32_t state, std::chrono::milliseconds timeout);
// startService(), then waits up to 15 s for the service to be running.
bool startServiceNow(ServiceControl& sc);

// Explorer's path: %SystemRoot% (C:\Windows when it is empty) + "\explorer.exe".
std::string explorerPath();
// Explorer's command line that shows `folder`, or with exactly one file that file selected in its
// folder: "<explorer>" /select,"<file>"  or  "<explorer>" "<folder>".
std::string openFolderCommandLine(const std::string& explorer, const std::string& folder,
                                  const std::vector<std::string>& files);
// Shows the folder in Explorer of the user signed in at the console (an agent runs as the system
// account: an Explorer of its own would run with those rights). The result is ignored.
void openFolderInSession(ServiceControl& sc, const std::string& folder, const std::vector<std::string>& files);

// The tray helper's command line: "<program>" --tray.
std::string trayHelperCommandLine(const std::string& program);
// Everything before the last "\" or "/" of a path; "." when it has neither.
std::string folderOf(std::string_view path);
// Starts the installed program file (the locations' serviceExe) as tray helper in the user's
// session; the result is ignored (a helper already running there ends at once by its own
// single-instance lock).
void ensureTrayHelper(ServiceControl& sc, const std::string& installedProgram);

}  // namespace tarnlink::sys
