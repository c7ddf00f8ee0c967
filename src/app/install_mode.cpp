#include "app/install_mode.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/path.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "engine/contextmenu.hpp"
#include "platform/os.hpp"

namespace tarnlink::app {

namespace {

using sys::RegRoot;

std::filesystem::path fsPath(const std::string& utf8) { return std::filesystem::u8path(utf8); }

// Creates a folder and its parents (0755 natively); no error when it is there.
Error makeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(fsPath(dir), ec);
  if (ec) return Error("create " + dir + ": " + ec.message());
  return {};
}

// The failure exit of the installation: the step's name and its error in the log, code 1.
int failed(std::string_view step, const std::string& error) {
  logf("Install failed at {}: {}", step, error);
  return 1;
}

std::string quotedExe(const InstallLocations& loc) { return "\"" + loc.serviceExe + "\""; }

// The machine-wide settings come from the per-user file when there are none yet; a machine-wide
// file that exists is never replaced, also when it cannot be read just now.
void handOverSettings(const InstallLocations& loc) {
  const std::string machine = joinPath({loc.machineDataDir, "config.json"});
  auto current = os::readFile(machine);
  if (current || !current.error().is(ErrNotExist)) return;
  auto perUser = os::readFile(joinPath({loc.userDataDir, "config.json"}));
  if (!perUser) return;
  if (Error e = os::writePrivateFile(machine, *perUser)) {
    logf("Could not copy the per-user settings: {}", e.text());
    return;
  }
  logf("Moved settings from the per-user install");
}

void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(fsPath(path), ec);
}

}  // namespace

std::string shortcutScript(const std::string& shortcut, const std::string& target, const std::string& workingDir) {
  return fmt::format(
      "$s=(New-Object -ComObject WScript.Shell).CreateShortcut({}); $s.TargetPath={}; $s.WorkingDirectory={}; "
      "$s.IconLocation={}; $s.Description={}; $s.Save()",
      sys::psQuote(shortcut), sys::psQuote(target), sys::psQuote(workingDir), sys::psQuote(target + ",0"),
      sys::psQuote("Tarnlink: one mouse and keyboard for all your PCs"));
}

std::string deferredRemovalCommand(const std::string& folder, int pings) {
  return fmt::format("ping 127.0.0.1 -n {} >nul & rmdir /S /Q \"{}\"", pings, folder);
}

bool startDeferredRemoval(SetupSystem& host, const std::string& folder, int pings) {
  if (!removableInstallFolder(folder)) {
    logf("Not removing \"{}\": it is not the installation folder", folder);
    return false;
  }
  if (Error e = host.startCmd(deferredRemovalCommand(folder, pings))) {
    logf("Could not start the removal of {}: {}", folder, e.text());
    return false;
  }
  return true;
}

int installService(SetupSystem& host) {
  const InstallLocations loc = host.locations();
  (void)makeDirs(loc.machineDataDir);
  logger().open(loc.machineDataDir);

  if (!host.isUserAnAdmin()) return failed("permissions", "not running as administrator");

  logf("Installing {} {} as a service", kAppName, kVersion);
  const std::string running = host.programFile();
  const std::string& target = loc.serviceExe;

  const bool existed = host.serviceState() != kServiceMissing;
  if (existed) {
    (void)host.run("sc.exe", {"stop", kServiceName});
    (void)host.waitServiceState(kServiceStopped, std::chrono::seconds(20));
  }
  host.killOtherInstances();

  // Without a program-files folder the target would be relative to wherever this runs.
  if (!removableInstallFolder(loc.serviceInstallDir))
    return failed("create folder", "no program files folder (\"" + loc.serviceInstallDir + "\")");
  if (Error e = makeDirs(loc.serviceInstallDir)) return failed("create folder", e.text());
  if (!samePath(running, target)) {
    if (Error e = host.copyFile(running, target)) return failed("copy program", e.text());
  }

  // Only the system account and the Administrators group reach the settings, key and log.
  (void)host.run("icacls.exe", {loc.machineDataDir, "/reset", "/T", "/C"});
  (void)host.run("icacls.exe", {loc.machineDataDir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                               "*S-1-5-32-544:(OI)(CI)F"});

  handOverSettings(loc);
  const config::Config cfg = config::loadConfig(joinPath({loc.machineDataDir, "config.json"}));

  const std::string binPath = "\"" + target + "\" --service";
  if (existed) {
    (void)host.run("sc.exe", {"config", kServiceName, "binPath=", binPath, "start=", "auto", "DisplayName=", kAppName});
  } else {
    // The run error carries sc's output already.
    auto r = host.run("sc.exe", {"create", kServiceName, "binPath=", binPath, "start=", "auto", "DisplayName=", kAppName});
    if (r.error) return failed("create service", r.error.text());
  }
  (void)host.run("sc.exe", {"description", kServiceName, kServiceDescription});
  // Restarted after 2, 5 and 15 s; failures are forgotten after a day.
  (void)host.run("sc.exe", {"failure", kServiceName, "reset=", "86400", "actions=", "restart/2000/restart/5000/restart/15000"});

  (void)host.run("netsh.exe", {"advfirewall", "firewall", "delete", "rule", "name=Tarnlink"});
  for (const char* protocol : {"protocol=TCP", "protocol=UDP"}) {
    (void)host.run("netsh.exe", {"advfirewall", "firewall", "add", "rule", "name=Tarnlink", "dir=in", "action=allow",
                                protocol, "localport=" + std::to_string(cfg.Port), "program=" + target,
                                "profile=any", "enable=yes"});
  }

  sys::Registry& reg = host.registry();
  sys::regWriteHKLM(reg, kTarnlinkKey, "Port", std::to_string(cfg.Port));
  sys::regWriteHKLM(reg, kTarnlinkKey, "InstallDir", loc.serviceInstallDir);
  sys::regWriteHKLM(reg, kTarnlinkKey, "Version", kVersion);

  const std::string quoted = quotedExe(loc);
  const std::pair<const char*, std::string> record[] = {
      {"DisplayName", kAppName},
      {"DisplayVersion", kVersion},
      {"Publisher", "Hollowmere"},
      {"DisplayIcon", loc.serviceExe + ",0"},
      {"InstallLocation", loc.serviceInstallDir},
      {"UninstallString", quoted + " --uninstall"},
      {"QuietUninstallString", quoted + " --uninstall --quiet"},
      {"URLInfoAbout", config::productPageURL()},
      {"InstallDate", host.today()},
  };
  for (const auto& [name, value] : record) sys::regWriteHKLM(reg, kUninstallKey, name, value);
  sys::regWriteHKLM(reg, sys::kRunKey, sys::kRunValue, quoted + " --tray");

  (void)host.powershell(shortcutScript(loc.allUsersShortcut, target, loc.serviceInstallDir));

  // What an earlier per-user installation left.
  engine::removeContextMenu(reg, RegRoot::CurrentUser);
  sys::regDeleteValue(reg, sys::kRunKey, sys::kRunValue);
  sys::regDeleteTree(reg, kUninstallKey);
  removeFile(loc.startMenuShortcut);
  if (!samePath(loc.installDir, loc.serviceInstallDir))
    startDeferredRemoval(host, loc.installDir, 4);

  auto started = host.run("sc.exe", {"start", kServiceName});
  // A service that was already starting makes "start" fail, yet runs a moment later.
  if (!started.error || host.waitServiceState(kServiceRunning, std::chrono::seconds(2))) {
    (void)host.waitServiceState(kServiceRunning, std::chrono::seconds(15));
    logf("Installed and started");
    return 0;
  }
  return failed("start service", started.error.text());
}

void uninstallService(SetupSystem& host, bool purge) {
  const InstallLocations loc = host.locations();
  (void)host.run("sc.exe", {"stop", kServiceName});
  (void)host.waitServiceState(kServiceStopped, std::chrono::seconds(20));
  (void)host.run("sc.exe", {"delete", kServiceName});

  host.killOtherInstances();
  host.restoreSystemCursors();

  (void)host.run("netsh.exe", {"advfirewall", "firewall", "delete", "rule", "name=Tarnlink"});

  sys::Registry& reg = host.registry();
  (void)reg.deleteTree(RegRoot::LocalMachine, kUninstallKey);
  (void)reg.deleteTree(RegRoot::LocalMachine, kTarnlinkKey);
  (void)reg.deleteValue(RegRoot::LocalMachine, sys::kRunKey, sys::kRunValue);
  removeFile(loc.allUsersShortcut);
  engine::removeContextMenu(reg, RegRoot::LocalMachine);
  engine::removeContextMenu(reg, RegRoot::CurrentUser);
  host.notifyAssociationsChanged();

  if (purge) {
    if (removableInstallFolder(loc.machineDataDir)) {
      std::error_code ec;
      std::filesystem::remove_all(fsPath(loc.machineDataDir), ec);
    } else {
      logf("Not removing \"{}\": it is not the data folder", loc.machineDataDir);
    }
  }
  startDeferredRemoval(host, loc.serviceInstallDir, 3);
}

}  // namespace tarnlink::app
