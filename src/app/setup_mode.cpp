#include "app/setup_mode.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/install_mode.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/version.hpp"
#include "engine/contextmenu.hpp"

namespace tarnlink::app {

namespace {

constexpr const char* kSetupTitle = "Tarnlink Setup";

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::u8path(path), ec);
}

std::string logPath(SetupSystem& host) { return joinPath({host.locations().machineDataDir, "tarnlink.log"}); }

// Up to `tries` pings one second apart; true at the first answer.
bool waitForAnswer(SetupSystem& host, int tries) {
  const int port = sys::registryPort(host.registry());
  for (int i = 0; i < tries; ++i) {
    if (host.ping(port, std::chrono::seconds(1))) return true;
    host.sleep(std::chrono::seconds(1));
  }
  return false;
}

void startTrayHelper(SetupSystem& host) {
  const std::string exe = host.locations().serviceExe;
  if (Error e = host.tools().startDetached(exe, {"--tray"}); e.failed()) logf("Could not start the tray helper: {}", e.text());
}

// The two questions of a removal. Nullopt when the user does not want it; else whether to purge.
std::optional<bool> askRemoval(platform::Ui& ui, bool quiet) {
  if (quiet) return false;
  if (ui.messageBox(kAppName, "Remove Tarnlink from this PC?", kMbYesNoQuestion) != kIdYes) return std::nullopt;
  return ui.messageBox(kAppName,
                       "Also delete your settings and security key?\n\n(Choose No if you plan to reinstall.)",
                       kMbYesNoQuestion) == kIdYes;
}

}  // namespace

std::string serviceDashboardURL(SetupSystem& host) {
  return fmt::format("http://127.0.0.1:{}/", sys::registryPort(host.registry()));
}

std::optional<int> runInstaller(SetupSystem& host, platform::Ui& ui) {
  const InstallLocations loc = host.locations();
  const bool earlier = host.serviceState() != kServiceMissing || fileExists(loc.installedExe);
  const std::string question =
      earlier ? fmt::format("Update {} to version {}?\n\nYour settings and security key are kept. Windows will ask "
                            "for administrator permission.\n\nYes = Update     No = Run once without installing",
                            kAppName, kVersion)
              : fmt::format("Install {} {} on this PC?\n\n"
                            "\u2022 Runs as a Windows service, so it also works on the lock screen, UAC prompts and "
                            "admin apps\n"
                            "\u2022 Starts with Windows and lives in your system tray\n"
                            "\u2022 Keeps itself up to date\n\n"
                            "Windows will ask for administrator permission once.\n\n"
                            "Yes = Install     No = Run once without installing",
                            kAppName, kVersion);
  const int answer = ui.messageBox(kSetupTitle, question, kMbYesNoCancelQuestion);
  if (answer == kIdNo) return std::nullopt;
  if (answer != kIdYes) return 0;

  const int code = host.tools().runElevated("--install-service");
  if (code == -1) {
    int again = ui.messageBox(kSetupTitle,
                              "Tarnlink needs administrator permission to install.\n\nRun it once without "
                              "installing instead?",
                              kMbYesNoQuestion);
    if (again == kIdYes) return std::nullopt;
    return 0;
  }
  if (code == 0) {
    afterServiceInstall(host);
    return 0;
  }
  ui.messageBox(kSetupTitle, fmt::format("Installation failed (code {}).\n\nDetails are in {}", code, logPath(host)),
                kMbIconError);
  return 1;
}

void afterServiceInstall(SetupSystem& host) {
  startTrayHelper(host);
  (void)waitForAnswer(host, 20);
  host.openSettingsWindow(serviceDashboardURL(host));
}

void openServiceUI(SetupSystem& host, platform::Ui& ui) {
  startTrayHelper(host);
  if (host.serviceState() == kServiceRunning || host.startServiceNow()) {
    (void)waitForAnswer(host, 15);
    host.openSettingsWindow(serviceDashboardURL(host));
    return;
  }
  ui.messageBox(kAppName,
                "Couldn't start the Tarnlink service.\n\nOpen Services (services.msc), find \"Tarnlink\" and click "
                "Start, or restart your PC.",
                kMbIconWarning);
}

bool offerServiceUpgrade(SetupSystem& host, platform::Ui& ui) {
  std::string text = std::string("Tarnlink ") + kVersion + " now runs as a Windows service.\n\n" +
                     "That lets it work on the lock screen, on UAC prompts and in apps running as administrator "
                     "(like Task Manager).\n\n" +
                     "Windows will ask for administrator permission once. Switch now?\n\n" +
                     "Yes = switch to the service     No = keep running the old way";
  if (ui.messageBox("Tarnlink update", text, kMbYesNoQuestion) != kIdYes) return false;
  const int code = host.tools().runElevated("--install-service");
  if (code == -1) return false;
  if (code == 0) {
    // The installed program opens the service's window itself.
    if (Error e = host.tools().startDetached(host.locations().serviceExe, {}); e.failed())
      logf("Could not start {}: {}", host.locations().serviceExe, e.text());
    return true;
  }
  ui.messageBox(kAppName,
                fmt::format("The switch to service mode failed (code {}).\n\nDetails are in {}", code, logPath(host)),
                kMbIconError);
  return false;
}

namespace {

// Removes an earlier per-user installation, all but its folder; returns the steps that failed.
std::vector<std::string> removePerUserInstallation(SetupSystem& host, const InstallLocations& loc, bool purge) {
  logger().open(loc.userDataDir);
  logf("Removing the per-user installation of {}{}", kAppName, purge ? " with its settings and security key" : "");
  std::vector<std::string> failed;
  auto fail = [&](const std::string& step, const std::string& why) {
    logf("Uninstall step \"{}\" failed: {}", step, why);
    failed.push_back(step);
  };
  host.tools().killOtherInstances();
  host.restoreSystemCursors();
  sys::Registry& reg = host.registry();
  engine::removeContextMenu(reg, sys::RegRoot::CurrentUser);
  host.tools().notifyAssociationsChanged();
  sys::regDeleteValue(reg, sys::kRunKey, sys::kRunValue);
  sys::regDeleteTree(reg, kUninstallKey);
  std::error_code ec;
  std::filesystem::remove(std::filesystem::u8path(loc.startMenuShortcut), ec);
  if (reg.getValue(sys::RegRoot::CurrentUser, sys::kRunKey, sys::kRunValue) ||
      reg.keyExists(sys::RegRoot::CurrentUser, kUninstallKey))
    fail("registry entries", "a value or key under HKEY_CURRENT_USER is still there");
  if (fileExists(loc.startMenuShortcut)) fail("Start-menu shortcut", "could not delete " + loc.startMenuShortcut);
  if (!removableInstallFolder(loc.installDir))
    fail("program folder", "\"" + loc.installDir + "\" is not the installation folder");
  if (purge) {
    if (removableInstallFolder(loc.userDataDir)) {
      logger().close();  // the log lives there
      std::filesystem::remove_all(std::filesystem::u8path(loc.userDataDir), ec);
      if (ec || std::filesystem::exists(std::filesystem::u8path(loc.userDataDir), ec)) {
        logger().open(loc.userDataDir);
        fail("settings folder", "could not delete " + loc.userDataDir);
      }
    } else {
      fail("settings folder", "\"" + loc.userDataDir + "\" is not the data folder");
    }
  }
  return failed;
}

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
  return s;
}

}  // namespace

void runUninstaller(SetupSystem& host, platform::Ui& ui, bool quiet) {
  const InstallLocations loc = host.locations();
  std::vector<std::string> failed;
  std::string folder, logDir;
  if (host.serviceState() != kServiceMissing) {
    if (!host.tools().isUserAnAdmin()) {
      // The elevated copy asks the questions and shows the final message itself.
      (void)host.tools().runElevated(quiet ? "--uninstall --quiet" : "--uninstall");
      return;
    }
    auto purge = askRemoval(ui, quiet);
    if (!purge) return;
    failed = uninstallService(host, *purge);
    folder = loc.serviceInstallDir;
    logDir = loc.machineDataDir;
  } else {
    auto purge = askRemoval(ui, quiet);
    if (!purge) return;
    failed = removePerUserInstallation(host, loc, *purge);
    folder = loc.installDir;
    logDir = loc.userDataDir;
  }

  // This program runs from the folder (and, without elevation, so does the copy that waits for
  // it): the removal goes on trying until they have ended.
  const bool removing = removableInstallFolder(folder) && startDeferredRemoval(host, folder);
  if (!removing && removableInstallFolder(folder)) failed.push_back("program folder");
  if (quiet) return;
  const auto shown = std::chrono::steady_clock::now();
  if (failed.empty()) {
    ui.messageBox(kAppName, "Tarnlink has been removed.", kMbIconInformation);
  } else {
    const std::string log = joinPath({logDir, "tarnlink.log"});
    std::string text = fmt::format("Tarnlink could not be removed completely. These steps failed: {}.", joined(failed));
    if (fileExists(log)) text += fmt::format("\n\nDetails are in {}", log);
    ui.messageBox(kAppName, text, kMbIconWarning);
  }
  // A message read for longer than the removal goes on trying outlives it: start it once more.
  if (removing && std::chrono::steady_clock::now() - shown > std::chrono::seconds(kRemovalTries - 10))
    (void)startDeferredRemoval(host, folder);
}

}  // namespace tarnlink::app
