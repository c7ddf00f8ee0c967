// Installing and removing the service: every child tool in order, the registry values, the files,
// each failing step's log line and exit code, and the guard on recursive removals.
#include "app/install_mode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/setup_fake.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "engine/contextmenu.hpp"

namespace tarnlink::app {
namespace {

using testing::RecordingSetup;
using testing::exists;
using testing::readFile;
using testing::toolFailure;
using testing::writeFile;
using sys::RegRoot;

constexpr const char* kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string settingsWithPort(int port) {
  config::Config c = config::defaultConfig();
  c.Port = port;
  config::normalize(c);
  return config::encodeConfig(c);
}

std::string hklm(RecordingSetup& s, const char* key, const char* name) {
  return sys::regReadString(*s.reg, RegRoot::LocalMachine, key, name);
}

bool logged(const std::string& line) {
  for (const auto& l : recentLogs(Logger::kRecentMax))
    if (l.size() >= line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0) return true;
  return false;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override { logger().reset(); }
  void TearDown() override { logger().reset(); }
  RecordingSetup s;
};

// What an earlier per-user installation left, for the installation to clear away.
void leavePerUserTraces(RecordingSetup& s) {
  engine::ContextMenu menu(*s.reg, nullptr);
  menu.update(RegRoot::CurrentUser, s.loc.installedExe, {"BETA"});
  ASSERT_TRUE(s.reg->setValue(RegRoot::CurrentUser, kRun, "Tarnlink", sys::RegValue::string("x --background")).ok());
  ASSERT_TRUE(
      s.reg->setValue(RegRoot::CurrentUser, kUninstallKey, "DisplayName", sys::RegValue::string("Tarnlink")).ok());
  writeFile(s.loc.startMenuShortcut, "lnk");
}

TEST_F(Install, FreshInstallRunsEveryStepInOrder) {
  writeFile(s.loc.machineDataDir + "/config.json", settingsWithPort(23456));
  leavePerUserTraces(s);

  ASSERT_EQ(installService(s), 0);

  const std::string exe = s.loc.serviceExe, data = s.loc.machineDataDir;
  const std::vector<std::string> want = {
      "killOtherInstances",
      "copy " + s.program + " -> " + exe,
      "icacls.exe " + data + " /reset /T /C",
      "icacls.exe " + data + " /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F",
      "sc.exe create Tarnlink binPath= \"" + exe + "\" --service start= auto DisplayName= Tarnlink",
      "sc.exe description Tarnlink Shares one mouse, keyboard, clipboard and files between your PCs. Works on the "
      "lock screen, UAC prompts and admin apps.",
      "sc.exe failure Tarnlink reset= 86400 actions= restart/2000/restart/5000/restart/15000",
      "netsh.exe advfirewall firewall delete rule name=Tarnlink",
      "netsh.exe advfirewall firewall add rule name=Tarnlink dir=in action=allow protocol=TCP localport=23456 "
      "program=" + exe + " profile=any enable=yes",
      "netsh.exe advfirewall firewall add rule name=Tarnlink dir=in action=allow protocol=UDP localport=23456 "
      "program=" + exe + " profile=any enable=yes",
      "powershell " + shortcutScript(s.loc.allUsersShortcut, exe, s.loc.serviceInstallDir),
      "cmd.exe /C " + deferredRemovalCommand(s.loc.installDir),
      "sc.exe start Tarnlink",
      "wait 4 15000ms",
  };
  EXPECT_EQ(s.taken(), want);
  EXPECT_EQ(readFile(exe), "the program's bytes");
  EXPECT_TRUE(logged("Installing Tarnlink 2.1.5 as a service"));
  EXPECT_TRUE(logged("Installed and started"));
  EXPECT_TRUE(exists(data + "/tarnlink.log"));

  EXPECT_EQ(hklm(s, kTarnlinkKey, "Port"), "23456");
  EXPECT_EQ(hklm(s, kTarnlinkKey, "InstallDir"), s.loc.serviceInstallDir);
  EXPECT_EQ(hklm(s, kTarnlinkKey, "Version"), "2.1.5");
  const std::string quoted = "\"" + exe + "\"";
  const std::pair<const char*, std::string> record[] = {
      {"DisplayName", "Tarnlink"},
      {"DisplayVersion", "2.1.5"},
      {"Publisher", "Hollowmere"},
      {"DisplayIcon", exe + ",0"},
      {"InstallLocation", s.loc.serviceInstallDir},
      {"UninstallString", quoted + " --uninstall"},
      {"QuietUninstallString", quoted + " --uninstall --quiet"},
      {"URLInfoAbout", config::productPageURL()},
      {"InstallDate", "20261231"},
  };
  for (const auto& [name, value] : record) EXPECT_EQ(hklm(s, kUninstallKey, name), value) << name;
  EXPECT_EQ(hklm(s, kRun, "Tarnlink"), quoted + " --tray");

  // The per-user installation's traces are gone.
  EXPECT_FALSE(s.reg->keyExists(RegRoot::CurrentUser, engine::kMenuSubKey));
  EXPECT_FALSE(s.reg->keyExists(RegRoot::CurrentUser, engine::kMenuFilesKey));
  EXPECT_EQ(sys::regReadString(*s.reg, RegRoot::CurrentUser, kRun, "Tarnlink"), "");
  EXPECT_FALSE(s.reg->keyExists(RegRoot::CurrentUser, kUninstallKey));
  EXPECT_FALSE(exists(s.loc.startMenuShortcut));
}

TEST_F(Install, AgainOverTheRunningServiceFromTheInstalledFile) {
  writeFile(s.loc.serviceExe, "installed bytes");
  s.program = s.loc.serviceExe;
  s.state = kServiceRunning;
  s.reaches[{kServiceStopped, 20000}] = true;
  // The service was still starting: "start" fails, yet it runs within 2 s.
  s.results.push_back({"sc.exe start", toolFailure("sc.exe", 1056, "An instance of the service is already running.")});
  s.reaches[{kServiceRunning, 2000}] = true;

  ASSERT_EQ(installService(s), 0);
  auto calls = s.taken();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "sc.exe stop Tarnlink");
  EXPECT_EQ(calls[1], "wait 1 20000ms");
  EXPECT_EQ(calls[2], "killOtherInstances");
  EXPECT_EQ(s.indexOf("copy "), -1);
  EXPECT_EQ(s.indexOf("sc.exe create"), -1);
  EXPECT_EQ(s.takenStartingWith("sc.exe config"),
            std::vector<std::string>{"sc.exe config Tarnlink binPath= \"" + s.loc.serviceExe +
                                     "\" --service start= auto DisplayName= Tarnlink"});
  EXPECT_EQ(s.takenStartingWith("wait 4"), (std::vector<std::string>{"wait 4 2000ms", "wait 4 15000ms"}));
  EXPECT_EQ(readFile(s.loc.serviceExe), "installed bytes");
  EXPECT_TRUE(logged("Installed and started"));
}

// Each named step that fails ends the installation with 1 and its log line; nothing after it runs.
TEST_F(Install, EachFailingStepIsNamedAndEndsWithOne) {
  struct Case {
    const char* name;
    std::function<void(RecordingSetup&)> arrange;
    std::string line;        // the log line's end
    const char* notReached;  // a call that must not have happened
  };
  const Case cases[] = {
      {"not an administrator", [](RecordingSetup& s) { s.admin = false; },
       "Install failed at permissions: not running as administrator", "killOtherInstances"},
      {"folder cannot be made",
       [](RecordingSetup& s) { writeFile(std::filesystem::path(s.loc.serviceInstallDir).string(), "a file"); },
       "Install failed at create folder: ", "copy "},
      {"no program files folder", [](RecordingSetup& s) { s.loc.serviceInstallDir = "Tarnlink"; },
       "Install failed at create folder: no program files folder (\"Tarnlink\")", "copy "},
      {"program cannot be copied", [](RecordingSetup& s) { std::filesystem::remove(s.program); },
       "Install failed at copy program: ", "icacls.exe"},
      {"sc create refused",
       [](RecordingSetup& s) { s.results.push_back({"sc.exe create", toolFailure("sc.exe", 5, "Access is denied.")}); },
       "Install failed at create service: sc.exe: exit status 5: Access is denied.", "sc.exe description"},
      {"service does not start",
       [](RecordingSetup& s) {
         s.results.push_back({"sc.exe start", toolFailure("sc.exe", 1053, "The service did not respond.")});
       },
       "Install failed at start service: sc.exe: exit status 1053: The service did not respond.", "wait 4 15000ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger().reset();
    RecordingSetup s;
    c.arrange(s);
    EXPECT_EQ(installService(s), 1);
    bool found = false;
    for (const auto& l : recentLogs(Logger::kRecentMax)) found = found || l.find(c.line) != std::string::npos;
    EXPECT_TRUE(found) << c.line;
    EXPECT_FALSE(logged("Installed and started"));
    EXPECT_EQ(s.indexOf(c.notReached), -1);
  }
}

// A step whose failure does not stop the installation is logged with what the tool printed, and
// the last line names every such step; a first installation's missing firewall rule is no failure.
TEST_F(Install, FailedBestEffortStepsAreLoggedAndNamedAtTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> failing;  // command-line starts of the tools that fail
    bool shortcutFails;
    std::vector<std::string> lines;  // logged, each in one line
    std::string last;                // the end of the last line
  };
  const Case cases[] = {
      {"all went", {}, false, {}, "Installed and started"},
      {"no earlier firewall rule",
       {"netsh.exe advfirewall firewall delete"},
       false,
       {"No earlier firewall rule removed: netsh.exe: exit status 1: tool said no"},
       "Installed and started"},
      {"permissions of the data folder",
       {"icacls.exe DATA /reset"},
       false,
       {"Install step \"data folder permissions\" failed: icacls.exe: exit status 1: tool said no"},
       "Installed and started (failed: data folder permissions)"},
      {"both icacls calls, one name",
       {"icacls.exe DATA /reset", "icacls.exe DATA /inheritance:r"},
       false,
       {},
       "Installed and started (failed: data folder permissions)"},
      {"firewall and shortcut",
       {"netsh.exe advfirewall firewall add rule name=Tarnlink dir=in action=allow protocol=UDP"},
       true,
       {"Install step \"firewall rule (UDP)\" failed: netsh.exe: exit status 1: tool said no",
        "Install step \"Start-menu shortcut\" failed: powershell.exe: exit status 1: no COM"},
       "Installed and started (failed: firewall rule (UDP), Start-menu shortcut)"},
      {"service description and recovery",
       {"sc.exe description", "sc.exe failure"},
       false,
       {"Install step \"service recovery\" failed: sc.exe: exit status 1: tool said no"},
       "Installed and started (failed: service description, service recovery)"},
      {"named also when the installation fails later",
       {"icacls.exe DATA /reset", "sc.exe start"},
       false,
       {},
       "Install failed at start service: sc.exe: exit status 1: tool said no (failed: data folder permissions)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger().reset();
    RecordingSetup s;
    for (std::string prefix : c.failing) {
      if (auto at = prefix.find("DATA"); at != std::string::npos) prefix.replace(at, 4, s.loc.machineDataDir);
      s.results.push_back({prefix, toolFailure(prefix.substr(0, prefix.find(' ')), 1, "tool said no")});
    }
    if (c.shortcutFails) s.powershellError = Error("powershell.exe: exit status 1: no COM");
    (void)installService(s);
    const auto lines = recentLogs(Logger::kRecentMax);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(logged(c.last)) << lines.back();
    const std::string& lastLine = lines.back();
    EXPECT_EQ(lastLine.compare(lastLine.size() - c.last.size(), c.last.size(), c.last), 0) << lastLine;
    for (const auto& l : c.lines) EXPECT_TRUE(logged(l)) << l;
    // The machine log has the same last line.
    EXPECT_NE(readFile(s.loc.machineDataDir + "/tarnlink.log").find(c.last), std::string::npos);
  }
}

TEST_F(Install, SettingsHandOver) {
  struct Case {
    const char* name;
    bool machineFile, userFile;
    bool moved;
  };
  const Case cases[] = {
      {"machine file stays", true, true, false},
      {"per-user file moves", false, true, true},
      {"neither: defaults", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger().reset();
    RecordingSetup s;
    const std::string machine = s.loc.machineDataDir + "/config.json";
    const std::string machineText = settingsWithPort(20001), userText = settingsWithPort(20002);
    if (c.machineFile) writeFile(machine, machineText);
    if (c.userFile) writeFile(s.loc.userDataDir + "/config.json", userText);
    ASSERT_EQ(installService(s), 0);
    EXPECT_EQ(logged("Moved settings from the per-user install"), c.moved);
    if (c.machineFile) {
      EXPECT_EQ(readFile(machine), machineText);
      EXPECT_EQ(hklm(s, kTarnlinkKey, "Port"), "20001");
    } else if (c.userFile) {
      EXPECT_EQ(readFile(machine), userText);
      struct stat st{};
      ASSERT_EQ(::stat(machine.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(hklm(s, kTarnlinkKey, "Port"), "20002");
      // The per-user file stays where it was.
      EXPECT_EQ(readFile(s.loc.userDataDir + "/config.json"), userText);
    } else {
      EXPECT_EQ(hklm(s, kTarnlinkKey, "Port"), "12950");
    }
  }
}

TEST_F(Install, NoFolderRemovalWhenThePerUserFolderIsTheServiceFolder) {
  s.loc.installDir = s.loc.serviceInstallDir + "/";
  ASSERT_EQ(installService(s), 0);
  EXPECT_EQ(s.indexOf("cmd.exe"), -1);
}

TEST(InstallScript, ShortcutQuotesEveryText) {
  EXPECT_EQ(shortcutScript("C:\\Users\\O'Brien\\Tarnlink.lnk", "C:\\It's\\Tarnlink.exe", "C:\\It's"),
            "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\\Users\\O''Brien\\Tarnlink.lnk'); "
            "$s.TargetPath='C:\\It''s\\Tarnlink.exe'; $s.WorkingDirectory='C:\\It''s'; "
            "$s.IconLocation='C:\\It''s\\Tarnlink.exe,0'; "
            "$s.Description='Tarnlink: one mouse and keyboard for all your PCs'; $s.Save()");
}

TEST_F(Install, UninstallWithAndWithoutPurge) {
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "purge" : "keep data");
    RecordingSetup s;
    writeFile(s.loc.machineDataDir + "/config.json", settingsWithPort(23456));
    ASSERT_EQ(installService(s), 0);
    engine::ContextMenu menu(*s.reg, nullptr);
    menu.update(RegRoot::LocalMachine, s.loc.serviceExe, {"BETA"});
    writeFile(s.loc.allUsersShortcut, "lnk");
    size_t before = s.taken().size();

    logger().reset();
    EXPECT_EQ(uninstallService(s, purge), std::vector<std::string>{});

    auto all = s.taken();
    std::vector<std::string> calls(all.begin() + long(before), all.end());
    const std::vector<std::string> want = {
        "sc.exe stop Tarnlink",
        "wait 1 20000ms",
        "sc.exe delete Tarnlink",
        "killOtherInstances",
        "restoreSystemCursors",
        "netsh.exe advfirewall firewall delete rule name=Tarnlink",
        "notifyAssociationsChanged",
    };
    EXPECT_EQ(calls, want);
    EXPECT_TRUE(logged("Removing Tarnlink 2.1.5" + std::string(purge ? " with its settings and security key" : "")));
    EXPECT_TRUE(logged("Removed"));
    // Without a purge the machine log keeps the removal's lines.
    if (!purge) {
      EXPECT_NE(readFile(s.loc.machineDataDir + "/tarnlink.log").find("Removed"), std::string::npos);
    }
    EXPECT_FALSE(s.reg->keyExists(RegRoot::LocalMachine, kUninstallKey));
    EXPECT_FALSE(s.reg->keyExists(RegRoot::LocalMachine, kTarnlinkKey));
    EXPECT_EQ(hklm(s, kRun, "Tarnlink"), "");
    EXPECT_FALSE(s.reg->keyExists(RegRoot::LocalMachine, engine::kMenuSubKey));
    EXPECT_FALSE(exists(s.loc.allUsersShortcut));
    EXPECT_EQ(exists(s.loc.machineDataDir + "/config.json"), !purge);
    EXPECT_EQ(exists(s.loc.machineDataDir), !purge);
  }
}

// A removal step that fails is logged with what was said, the others still run, and the last line
// and the result name the failed ones.
TEST_F(Install, UninstallLogsEveryFailedStepAndGoesOn) {
  writeFile(s.loc.machineDataDir + "/config.json", settingsWithPort(23456));
  ASSERT_EQ(installService(s), 0);
  s.results.push_back(
      {"sc.exe delete", toolFailure("sc.exe", 1072, "The specified service has been marked for deletion.")});
  s.results.push_back({"netsh.exe advfirewall firewall delete", toolFailure("netsh.exe", 1, "No rules match.")});
  // A shortcut that cannot be deleted: a folder with something in it stands in its place.
  writeFile(s.loc.allUsersShortcut + "/inside", "x");

  EXPECT_EQ(uninstallService(s, false), (std::vector<std::string>{"delete service", "Start-menu shortcut"}));

  EXPECT_TRUE(logged("Uninstall step \"delete service\" failed: sc.exe: exit status 1072: The specified service has "
                     "been marked for deletion."));
  EXPECT_TRUE(logged("Firewall rule not removed: netsh.exe: exit status 1: No rules match."));
  EXPECT_TRUE(logged("Removed (failed: delete service, Start-menu shortcut)"));
  EXPECT_NE(readFile(s.loc.machineDataDir + "/tarnlink.log").find("Removed (failed: delete service, Start-menu shortcut)"),
            std::string::npos);
  // The steps after the failed ones ran.
  EXPECT_GE(s.indexOf("killOtherInstances"), 0);
  EXPECT_FALSE(s.reg->keyExists(RegRoot::LocalMachine, kTarnlinkKey));
}

// The deferred removal tries once a second while its folder is there, for about a minute: a
// program that still runs from the folder only postpones it.
TEST(InstallScript, DeferredRemovalRetriesWhileTheFolderIsThere) {
  EXPECT_EQ(deferredRemovalCommand("C:\\Program Files (x86)\\Tarnlink"),
            "for /L %i in (1,1,60) do (if exist \"C:\\Program Files (x86)\\Tarnlink\" (ping 127.0.0.1 -n 2 >nul & "
            "rmdir /S /Q \"C:\\Program Files (x86)\\Tarnlink\"))");
}

// Recursive removals run only on a folder of ours: absolute, not a root, named Tarnlink, and with
// nothing cmd.exe would expand or that would end its quotes.
TEST(InstallFolders, RemovableOnlyWhenItIsAnInstallFolder) {
  struct Case {
    const char* folder;
    bool ok;
  };
  const Case cases[] = {
      {"/opt/Programs/Tarnlink", true},
      {"/opt/Programs/tarnlink/", true},
      {"/Tarnlink", true},
      {"", false},
      {"Tarnlink", false},
      {"Programs/Tarnlink", false},
      {"/", false},
      {"/opt/Programs", false},
      {"/opt/Tarnlink/..", false},
      {"/opt/Tar\"nlink/Tarnlink", false},
      {"/opt/%USERPROFILE%/Tarnlink", false},
  };
  for (const auto& c : cases) EXPECT_EQ(removableInstallFolder(c.folder), c.ok) << c.folder;
}

TEST_F(Install, RefusedRemovalStartsNothingAndIsLogged) {
  s.loc.installDir = "Programs/Tarnlink";  // %LOCALAPPDATA% was empty
  ASSERT_EQ(installService(s), 0);
  EXPECT_EQ(s.indexOf("cmd.exe"), -1);
  EXPECT_TRUE(logged("Not removing \"Programs/Tarnlink\": it is not the installation folder"));

  // A data folder that is not ours stays, with what is in it.
  RecordingSetup u;
  u.loc.serviceInstallDir = "";
  u.loc.machineDataDir = u.root.str() + "/Shared";
  writeFile(u.loc.machineDataDir + "/keep.txt", "not ours");
  EXPECT_EQ(uninstallService(u, true), (std::vector<std::string>{"program folder", "settings folder"}));
  EXPECT_EQ(u.indexOf("cmd.exe"), -1);
  EXPECT_EQ(readFile(u.loc.machineDataDir + "/keep.txt"), "not ours");
}

}  // namespace
}  // namespace tarnlink::app
