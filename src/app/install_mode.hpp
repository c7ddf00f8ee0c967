// Installing the program machine-wide as the Windows service and removing it again. Both run in
// an elevated copy of the program ("--install-service", "--uninstall"), one step after another,
// waiting for every child tool in turn.
#pragma once

#include <string>
#include <vector>

#include "app/setup_system.hpp"

namespace tarnlink::app {

inline constexpr const char* kServiceName = "Tarnlink";
inline constexpr const char* kTarnlinkKey = "Software\\Tarnlink";
inline constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarnlink";
inline constexpr const char* kServiceDescription =
    "Shares one mouse, keyboard, clipboard and files between your PCs. Works on the lock screen, UAC prompts and "
    "admin apps.";

// Copies the program into the program-files folder, locks down the machine-wide data folder,
// hands over the per-user settings, creates or reconfigures the service, opens the firewall,
// writes the registry values, the uninstall record, the sign-in entry and the Start-menu shortcut,
// clears away an earlier per-user installation and starts the service. Returns the process exit
// code: 0 installed and started, 1 failed (the log says at which step). Logs to the machine-wide
// data folder.
int installService(SetupSystem& host);

// Removes the machine-wide installation, all but the program folder (the caller starts its removal
// with startDeferredRemoval once it has nothing more to show); with `purge` also the machine-wide
// data folder. A failed step does not stop the others. Logs its steps in the machine log and
// returns the names of the steps that failed, each logged with what the tool or the system said.
std::vector<std::string> uninstallService(SetupSystem& host, bool purge);

// The PowerShell script that creates the all-users Start-menu shortcut.
std::string shortcutScript(const std::string& shortcut, const std::string& target, const std::string& workingDir);

// How many times, one second apart, the deferred removal tries to remove its folder.
inline constexpr int kRemovalTries = 60;

// The command given to "cmd.exe /C" that removes `folder` with everything in it once nothing runs
// from it any more: it waits a second and tries, again and again while the folder is there, at
// most kRemovalTries times (about a minute). The programs that ran from the folder, the one that
// asked for it included, have ended by then.
std::string deferredRemovalCommand(const std::string& folder);

// Starts the deferred removal of `folder` when removableInstallFolder allows it, and logs the
// refusal otherwise. True when it was started.
bool startDeferredRemoval(SetupSystem& host, const std::string& folder);

}  // namespace tarnlink::app
