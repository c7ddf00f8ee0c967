// What installation, removal and the set-up dialogs ask of the system: the platform's child tools
// (with elevation and the shell's notifications), the registry and the files, the service's
// state, the local engine and the clock. The real one (systemSetup) acts on this machine through
// the platform; tests hand in a recording one, so every call sequence is checked natively.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"

namespace tarnlink::app {

// The fixed folders and files of an installation, read from the folder variables once.
struct InstallLocations {
  std::string serviceInstallDir;  // %ProgramW6432%\Tarnlink
  std::string serviceExe;         // serviceInstallDir\Tarnlink.exe
  std::string machineDataDir;     // %ProgramData%\Tarnlink
  std::string installDir;         // %LOCALAPPDATA%\Programs\Tarnlink (an earlier per-user installation)
  std::string installedExe;       // installDir\Tarnlink.exe
  std::string startMenuShortcut;  // the per-user shortcut of that installation
  std::string allUsersShortcut;   // the shortcut the installation creates
  std::string userDataDir;        // the per-user data folder (%APPDATA%\Tarnlink)

  // The locations of `loc` now, with the data folders of the settings.
  static InstallLocations from(sys::Locations& loc);
};

// Service states as the service control manager reports them; 0 when there is no such service.
inline constexpr int kServiceMissing = 0;
inline constexpr int kServiceStopped = 1;
inline constexpr int kServiceRunning = 4;

class SetupSystem {
 public:
  virtual ~SetupSystem() = default;

  virtual InstallLocations locations() = 0;
  // The running program file (without an update's ".old" suffix).
  virtual std::string programFile() = 0;
  virtual sys::Registry& registry() = 0;
  // The settings files (the machine's and the user's) are read and written through these.
  virtual platform::Files& files() = 0;

  // Child tools, elevation, program-file copies and the shell's notifications: the platform's
  // own (platform/system.hpp).
  virtual sys::ChildTools& tools() = 0;

  // ---- the service ----------------------------------------------------------------------------
  virtual int serviceState() = 0;
  // True when the service reaches `state` within `limit`.
  virtual bool waitServiceState(int state, std::chrono::milliseconds limit) = 0;
  // Starts the service as the signed-in user may; true when it runs.
  virtual bool startServiceNow() = 0;

  // ---- the desk -------------------------------------------------------------------------------
  // Puts back system cursors that an ended engine left blank.
  virtual void restoreSystemCursors() = 0;
  // Opens the dashboard at `url` in the settings window (or the browser).
  virtual void openSettingsWindow(const std::string& url) = 0;

  // ---- the local engine and the clock ---------------------------------------------------------
  // True when anything answers the ping path on 127.0.0.1:port within `limit` (any status).
  virtual bool ping(int port, std::chrono::milliseconds limit) = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
  // Today's local date as eight digits, YYYYMMDD.
  virtual std::string today() = 0;
};

// This machine's system, acting through `plat` (which must outlive it).
std::unique_ptr<SetupSystem> systemSetup(platform::Platform& plat);

// Whether a folder of ours may be removed as a whole: it is absolute, not a root, its last element
// is "Tarnlink" (as every installation and data folder's is), and it holds no character that
// cmd.exe would expand or that would end its quotes (" and %). A folder variable that is empty or
// odd then never turns a removal loose on the current folder, a drive or a user's profile.
bool removableInstallFolder(const std::string& folder);

// Starts "cmd.exe /C <command>" hidden through `tools`, without waiting; `command` reaches cmd as
// it stands.
Error startCmd(sys::ChildTools& tools, const std::string& command);

}  // namespace tarnlink::app
