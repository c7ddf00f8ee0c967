// The set-up front end: the same program file, started by the user, offers to install itself, to
// update an installation or to run once; started from the installed place it opens its window;
// with "--uninstall" it removes itself. Every question is a message box through the Ui seam, and
// every decision follows from the service's state, the per-user program file, the answers and the
// elevated copy's exit code alone.
#pragma once

#include <optional>
#include <string>

#include "app/setup_system.hpp"
#include "platform/platform.hpp"

namespace tarnlink::app {

// Message-box flags and answers, Windows' own numbers.
inline constexpr uint32_t kMbIconError = 16;
inline constexpr uint32_t kMbYesNoCancelQuestion = 35;
inline constexpr uint32_t kMbYesNoQuestion = 36;
inline constexpr uint32_t kMbIconWarning = 48;
inline constexpr uint32_t kMbIconInformation = 64;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// Asks whether to install (or update) and does it through an elevated copy. Returns nullopt when
// the user chose to run the program once without installing; otherwise the exit code the process
// ends with (0 cancelled, installed, or declined both; 1 the installation failed).
std::optional<int> runInstaller(SetupSystem& host, platform::Ui& ui);

// After a successful installation: starts the tray helper, waits up to about 20 s for the new
// agent to answer, then opens the settings window.
void afterServiceInstall(SetupSystem& host);

// The installed program file was started: makes sure the tray helper and the service run, then
// opens the settings window, or says that the service cannot be started.
void openServiceUI(SetupSystem& host, platform::Ui& ui);

// Offers a per-user engine of an earlier version the switch to the service. True when the switch
// succeeded and the calling engine must quit.
bool offerServiceUpgrade(SetupSystem& host, platform::Ui& ui);

// Removes the machine-wide installation or an earlier per-user one, asking first unless `quiet`.
void runUninstaller(SetupSystem& host, platform::Ui& ui, bool quiet);

// The dashboard of the installed service: http://127.0.0.1:<registry port>/
std::string serviceDashboardURL(SetupSystem& host);

}  // namespace tarnlink::app
