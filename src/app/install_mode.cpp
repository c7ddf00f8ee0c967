#include "app/install_mode.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/path.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "engine/contextmenu.hpp"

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

std::string quotedExe(const InstallLocations& loc) { return "\"" + loc.serviceExe + "\""; }

// The steps whose failure does not stop the work, by name, in the order they failed.
class BestEffort {
 public:
  explicit BestEffort(std::string_view what) : what_(what) {}
  // Logs a failed step with what the tool printed (the run error carries it) and remembers it.
  void check(std::string_view step, const sys::RunResult& r) { check(step, r.error); }
  void check(std::string_view step, const Error& e) {
    if (e.ok()) return;
    logf("{} step \"{}\" failed: {}", what_, step, e.text());
    note(step);
  }
  void note(std::string_view step) {
    if (std::find(failed_.begin(), failed_.end(), step) == failed_.end()) failed_.emplace_back(step);
  }
  const std::vector<std::string>& failed() const { return failed_; }
  // " (failed: a, b)", or "" when every step worked.
  std::string suffix() const {
    if (failed_.empty()) return {};
    std::string s = " (failed: ";
    for (size_t i = 0; i < failed_.size(); ++i) s += (i ? ", " : "") + failed_[i];
    return s + ")";
  }

 private:
  std::string what_;
  std::vector<std::string> failed_;
};

// The failure exit of the installation: the step's name and its error in the log, code 1, with
// the best-effort steps that had failed before it.
int failed(std::string_view step, const std::string& error, const BestEffort& steps) {
  logf("Install failed at {}: {}{}", step, error, steps.suffix());
  return 1;
}

// The machine-wide settings come from the per-user file when there are none yet; a machine-wide
// file that exists is never replaced, also when it cannot be read just now.
void handOverSettings(platform::Files& files, const InstallLocations& loc) {
  const std::string machine = joinPath({loc.machineDataDir, "config.json"});
  auto current = files.readFile(machine);
  if (current || !current.error().is(ErrNotExist)) return;
  auto perUser = files.readFile(joinPath({loc.userDataDir, "config.json"}));
  if (!perUser) return;
  if (Error e = files.writePrivateFile(machine, *perUser); e.failed()) {
    logf("Could not copy the per-user settings: {}", e.text());
    return;
  }
  logf("Moved settings from the per-user install");
}

void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(fsPath(path), ec);
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(fsPath(path), ec);
}

bool contextMenuLeft(sys::Registry& reg, RegRoot root) {
  for (std::string_view k : {engine::kMenuFilesKey, engine::kMenuDirsKey, engine::kMenuSubKey,
                             engine::kMenuDirBackKey, engine::kMenuDeskBackKey})
    if (reg.keyExists(root, k)) return true;
  return false;
}

}  // namespace

std::string shortcutScript(const std::string& shortcut, const std::string& target, const std::string& workingDir) {
  return fmt::format(
      "$s=(New-Object -ComObject WScript.Shell).CreateShortcut({}); $s.TargetPath={}; $s.WorkingDirectory={}; "
      "$s.IconLocation={}; $s.Description={}; $s.Save()",
      sys::psQuote(shortcut), sys::psQuote(target), sys::psQuote(workingDir), sys::psQuote(target + ",0"),
      sys::psQuote("Tarnlink: one mouse and keyboard for all your PCs"));
}

std::string deferredRemovalCommand(const std::string& folder) {
  // One try a second (a ping of two echoes takes one), while the folder is there: a program still
  // running from it (the uninstaller itself, the copy that waits for it, a tray helper about to
  // end) keeps its file, and so the folder, until it has ended.
  return fmt::format("for /L %i in (1,1,{}) do (if exist \"{}\" (ping 127.0.0.1 -n 2 >nul & rmdir /S /Q \"{}\"))",
                     kRemovalTries, folder, folder);
}

bool startDeferredRemoval(SetupSystem& host, const std::string& folder) {
  if (!removableInstallFolder(folder)) {
    logf("Not removing \"{}\": it is not the installation folder", folder);
    return false;
  }
  if (Error e = startCmd(host.tools(), deferredRemovalCommand(folder)); e.failed()) {
    logf("Could not start the removal of {}: {}", folder, e.text());
    return false;
  }
  logf("Removing {} once nothing runs from it (up to {} s)", folder, kRemovalTries);
  return true;
}

int installService(SetupSystem& host) {
  const InstallLocations loc = host.locations();
  (void)makeDirs(loc.machineDataDir);
  logger().open(loc.machineDataDir);
  BestEffort steps("Install");

  if (!host.tools().isUserAnAdmin()) return failed("permissions", "not running as administrator", steps);

  logf("Installing {} {} as a service", kAppName, kVersion);
  const std::string running = host.programFile();
  const std::string& target = loc.serviceExe;

  const bool existed = host.serviceState() != kServiceMissing;
  if (existed) {
    (void)host.tools().run("sc.exe", {"stop", kServiceName});
    (void)host.waitServiceState(kServiceStopped, std::chrono::seconds(20));
  }
  host.tools().killOtherInstances();

  // Without a program-files folder the target would be relative to wherever this runs.
  if (!removableInstallFolder(loc.serviceInstallDir))
    return failed("create folder", "no program files folder (\"" + loc.serviceInstallDir + "\")", steps);
  if (Error e = makeDirs(loc.serviceInstallDir); e.failed()) return failed("create folder", e.text(), steps);
  if (!samePath(running, target)) {
    if (Error e = host.tools().copyFile(running, target); e.failed()) return failed("copy program", e.text(), steps);
  }

  // Only the system account and the Administrators group reach the settings, key and log.
  steps.check("data folder permissions", host.tools().run("icacls.exe", {loc.machineDataDir, "/reset", "/T", "/C"}));
  steps.check("data folder permissions",
              host.tools().run("icacls.exe", {loc.machineDataDir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                      "*S-1-5-32-544:(OI)(CI)F"}));

  handOverSettings(host.files(), loc);
  const config::Config cfg = config::loadConfig(host.files(), joinPath({loc.machineDataDir, "config.json"}));

  const std::string binPath = "\"" + target + "\" --service";
  if (existed) {
    steps.check("service configuration", host.tools().run("sc.exe", {"config", kServiceName, "binPath=", binPath, "start=",
                                                             "auto", "DisplayName=", kAppName}));
  } else {
    // The run error carries sc's output already.
    auto r = host.tools().run("sc.exe", {"create", kServiceName, "binPath=", binPath, "start=", "auto", "DisplayName=", kAppName});
    if (r.error.failed()) return failed("create service", r.error.text(), steps);
  }
  steps.check("service description", host.tools().run("sc.exe", {"description", kServiceName, kServiceDescription}));
  // Restarted after 2, 5 and 15 s; failures are forgotten after a day.
  steps.check("service recovery", host.tools().run("sc.exe", {"failure", kServiceName, "reset=", "86400", "actions=",
                                                      "restart/2000/restart/5000/restart/15000"}));

  // On a first installation there is no rule to delete, and netsh says so with a failure.
  if (auto r = host.tools().run("netsh.exe", {"advfirewall", "firewall", "delete", "rule", "name=Tarnlink"}); r.error.failed())
    logf("No earlier firewall rule removed: {}", r.error.text());
  for (const char* protocol : {"TCP", "UDP"}) {
    steps.check(fmt::format("firewall rule ({})", protocol),
                host.tools().run("netsh.exe", {"advfirewall", "firewall", "add", "rule", "name=Tarnlink", "dir=in",
                                       "action=allow", std::string("protocol=") + protocol,
                                       "localport=" + std::to_string(cfg.Port), "program=" + target, "profile=any",
                                       "enable=yes"}));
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

  steps.check("Start-menu shortcut", host.tools().powershell(shortcutScript(loc.allUsersShortcut, target, loc.serviceInstallDir)));

  // What an earlier per-user installation left.
  engine::removeContextMenu(reg, RegRoot::CurrentUser);
  sys::regDeleteValue(reg, sys::kRunKey, sys::kRunValue);
  sys::regDeleteTree(reg, kUninstallKey);
  removeFile(loc.startMenuShortcut);
  if (!samePath(loc.installDir, loc.serviceInstallDir) && !startDeferredRemoval(host, loc.installDir))
    steps.note("removal of the per-user folder");

  auto started = host.tools().run("sc.exe", {"start", kServiceName});
  // A service that was already starting makes "start" fail, yet runs a moment later.
  if (started.error.ok() || host.waitServiceState(kServiceRunning, std::chrono::seconds(2))) {
    (void)host.waitServiceState(kServiceRunning, std::chrono::seconds(15));
    logf("Installed and started{}", steps.suffix());
    return 0;
  }
  return failed("start service", started.error.text(), steps);
}

std::vector<std::string> uninstallService(SetupSystem& host, bool purge) {
  const InstallLocations loc = host.locations();
  // The machine log, where it is (nothing is made for it: a purge takes it away again).
  logger().open(loc.machineDataDir);
  logf("Removing {} {}{}", kAppName, kVersion, purge ? " with its settings and security key" : "");
  BestEffort steps("Uninstall");

  // "stop" fails for a service that is not running; only the deletion counts.
  (void)host.tools().run("sc.exe", {"stop", kServiceName});
  if (!host.waitServiceState(kServiceStopped, std::chrono::seconds(20)))
    logf("The service had not stopped after 20 s");
  steps.check("delete service", host.tools().run("sc.exe", {"delete", kServiceName}));

  host.tools().killOtherInstances();
  host.restoreSystemCursors();

  if (auto r = host.tools().run("netsh.exe", {"advfirewall", "firewall", "delete", "rule", "name=Tarnlink"}); r.error.failed()) {
    // netsh fails alike for a rule it cannot delete and for no rule at all: told apart afterwards
    // by nothing here, so it is logged and not counted.
    logf("Firewall rule not removed: {}", r.error.text());
  }

  sys::Registry& reg = host.registry();
  (void)reg.deleteTree(RegRoot::LocalMachine, kUninstallKey);
  (void)reg.deleteTree(RegRoot::LocalMachine, kTarnlinkKey);
  (void)reg.deleteValue(RegRoot::LocalMachine, sys::kRunKey, sys::kRunValue);
  removeFile(loc.allUsersShortcut);
  engine::removeContextMenu(reg, RegRoot::LocalMachine);
  engine::removeContextMenu(reg, RegRoot::CurrentUser);
  host.tools().notifyAssociationsChanged();

  // Each removal is checked by what is left, so a key that was never there is no failure.
  if (reg.keyExists(RegRoot::LocalMachine, kUninstallKey) || reg.keyExists(RegRoot::LocalMachine, kTarnlinkKey))
    steps.check("registry entries", Error("a key under HKEY_LOCAL_MACHINE is still there"));
  if (reg.getValue(RegRoot::LocalMachine, sys::kRunKey, sys::kRunValue))
    steps.check("sign-in entry", Error("the Run value is still there"));
  if (fileExists(loc.allUsersShortcut)) steps.check("Start-menu shortcut", Error("could not delete " + loc.allUsersShortcut));
  for (RegRoot root : {RegRoot::LocalMachine, RegRoot::CurrentUser})
    if (contextMenuLeft(reg, root)) steps.check("Explorer menu", Error("its keys are still there"));
  if (!removableInstallFolder(loc.serviceInstallDir))
    steps.check("program folder", Error("\"" + loc.serviceInstallDir + "\" is not the installation folder"));

  if (purge) {
    if (removableInstallFolder(loc.machineDataDir)) {
      logf("Deleting {}{}", loc.machineDataDir, steps.suffix());
      // The log lives there: closed first, so that nothing holds the folder open.
      logger().close();
      std::error_code ec;
      std::filesystem::remove_all(fsPath(loc.machineDataDir), ec);
      if (ec || std::filesystem::exists(fsPath(loc.machineDataDir), ec)) {
        logger().open(loc.machineDataDir);
        steps.check("settings folder", Error("could not delete " + loc.machineDataDir));
      }
    } else {
      steps.check("settings folder", Error("\"" + loc.machineDataDir + "\" is not the data folder"));
    }
  }
  logf("Removed{}", steps.suffix());
  return steps.failed();
}

}  // namespace tarnlink::app
