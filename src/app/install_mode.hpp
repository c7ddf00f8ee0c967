// Installing the program machine-wide as the Windows service and removing it again. Both run in
// an elevated copy of the program ("--install-service", "--uninstall"), one step after another,
// waiting for every child tool in turn.
#pragma once

#include <string>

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

// Removes the machine-wide installation; with `purge` also the machine-wide data folder. Every
// step's result is ignored.
void uninstallService(SetupSystem& host, bool purge);

// The PowerShell script that creates the all-users Start-menu shortcut.
std::string shortcutScript(const std::string& shortcut, const std::string& target, const std::string& workingDir);

// The command given to "cmd.exe /C" that removes `folder` once `pings` pings one second apart
// have passed (about pings - 1 seconds), when the process that asked for it has ended.
std::string deferredRemovalCommand(const std::string& folder, int pings);

// Starts the deferred removal of `folder` when removableInstallFolder allows it, and logs the
// refusal otherwise. True when it was started.
bool startDeferredRemoval(SetupSystem& host, const std::string& folder, int pings);

}  // namespace tarnlink::app
