// The set-up dialogs as decisions: each path through the questions, the elevation's result and the
// service's state, checked by the boxes shown and the calls made.
#include "app/setup_mode.hpp"

#include <gtest/gtest.h>

#include "app/install_mode.hpp"
#include "app/setup_fake.hpp"
#include "base/log.hpp"
#include "engine/contextmenu.hpp"

namespace tarnlink::app {
namespace {

using testing::RecordingSetup;
using testing::ScriptedUi;
using testing::exists;
using testing::writeFile;

constexpr int kCancel = 2;

const std::string kInstallQuestion =
    "Install Tarnlink 2.1.5 on this PC?\n\n\u2022 Runs as a Windows service, so it also works on the lock screen, UAC "
    "prompts and admin apps\n\u2022 Starts with Windows and lives in your system tray\n\u2022 Keeps itself up to "
    "date\n\nWindows will ask for administrator permission once.\n\nYes = Install     No = Run once without "
    "installing";
const std::string kUpdateQuestion =
    "Update Tarnlink to version 2.1.5?\n\nYour settings and security key are kept. Windows will ask for "
    "administrator permission.\n\nYes = Update     No = Run once without installing";
const std::string kNeedAdmin =
    "Tarnlink needs administrator permission to install.\n\nRun it once without installing instead?";

struct Box {
  std::string title, text;
  uint32_t flags;
};

void expectBoxes(const ScriptedUi& ui, const std::vector<Box>& want) {
  ASSERT_EQ(ui.asked.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(ui.asked[i].title, want[i].title) << i;
    EXPECT_EQ(ui.asked[i].text, want[i].text) << i;
    EXPECT_EQ(ui.asked[i].flags, want[i].flags) << i;
  }
}

TEST(Setup, InstallerPaths) {
  struct Case {
    const char* name;
    int service;      // service state
    bool perUserFile;  // an earlier per-user program file
    std::deque<int> answers;
    int elevated;  // the elevated copy's exit code (-1 declined)
    std::optional<int> result;
    std::vector<std::string> boxTexts;
    bool elevates, opensWindow;
  };
  const std::string failure = "Installation failed (code 1).\n\nDetails are in ";
  const Case cases[] = {
      {"install", 0, false, {kIdYes}, 0, 0, {kInstallQuestion}, true, true},
      {"run once", 0, false, {kIdNo}, 0, std::nullopt, {kInstallQuestion}, false, false},
      {"cancelled", 0, false, {kCancel}, 0, 0, {kInstallQuestion}, false, false},
      {"update over the service", 1, false, {kIdYes}, 0, 0, {kUpdateQuestion}, true, true},
      {"update a per-user install", 0, true, {kIdNo}, 0, std::nullopt, {kUpdateQuestion}, false, false},
      {"declined, then run once", 0, false, {kIdYes, kIdYes}, -1, std::nullopt, {kInstallQuestion, kNeedAdmin}, true,
       false},
      {"declined, then nothing", 0, false, {kIdYes, kIdNo}, -1, 0, {kInstallQuestion, kNeedAdmin}, true, false},
      {"failed", 0, false, {kIdYes, 1}, 1, 1, {kInstallQuestion, failure}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSetup s;
    ScriptedUi ui;
    s.state = c.service;
    s.elevatedCode = c.elevated;
    if (c.perUserFile) writeFile(s.loc.installedExe, "old");
    ui.answers = c.answers;
    EXPECT_EQ(runInstaller(s, ui), c.result);

    ASSERT_EQ(ui.asked.size(), c.boxTexts.size());
    for (size_t i = 0; i < ui.asked.size(); ++i) {
      EXPECT_EQ(ui.asked[i].title, "Tarnlink Setup");
      if (c.boxTexts[i] == failure)
        EXPECT_EQ(ui.asked[i].text, failure + s.loc.machineDataDir + "/tarnlink.log");
      else
        EXPECT_EQ(ui.asked[i].text, c.boxTexts[i]);
    }
    std::vector<uint32_t> flags;
    for (const auto& a : ui.asked) flags.push_back(a.flags);
    std::vector<uint32_t> wantFlags;
    for (size_t i = 0; i < c.boxTexts.size(); ++i)
      wantFlags.push_back(i == 0 ? kMbYesNoCancelQuestion : c.boxTexts[i] == failure ? kMbIconError : kMbYesNoQuestion);
    EXPECT_EQ(flags, wantFlags);

    EXPECT_EQ(s.takenStartingWith("elevate"),
              c.elevates ? std::vector<std::string>{"elevate --install-service"} : std::vector<std::string>{});
    EXPECT_EQ(s.indexOf("window ") >= 0, c.opensWindow);
    EXPECT_EQ(s.indexOf("start " + s.loc.serviceExe + " --tray") >= 0, c.opensWindow);
  }
}

TEST(Setup, AfterInstallWaitsForTheAgentThenOpensTheWindow) {
  struct Case {
    const char* name;
    int answerAt;  // 0: never
    int pings;
  };
  const Case cases[] = {{"third ping answers", 3, 3}, {"nothing answers", 0, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSetup s;
    s.answerAtPing = c.answerAt;
    sys::regWriteHKLM(*s.reg, kTarnlinkKey, "Port", "23456");
    afterServiceInstall(s);
    auto calls = s.taken();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "start " + s.loc.serviceExe + " --tray");
    EXPECT_EQ(calls.back(), "window http://127.0.0.1:23456/");
    EXPECT_EQ(s.takenStartingWith("ping 23456").size(), size_t(c.pings));
    // A pause after each unanswered ping.
    EXPECT_EQ(s.takenStartingWith("sleep 1000ms").size(), size_t(c.answerAt ? c.answerAt - 1 : 20));
  }
}

TEST(Setup, ServiceWindow) {
  struct Case {
    const char* name;
    int state;
    bool startWorks;
    bool opens;
  };
  const Case cases[] = {
      {"running", kServiceRunning, false, true},
      {"stopped, starts", kServiceStopped, true, true},
      {"stopped, will not start", kServiceStopped, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSetup s;
    ScriptedUi ui;
    s.state = c.state;
    s.startWorks = c.startWorks;
    if (!c.opens) ui.answers = {1};
    openServiceUI(s, ui);
    EXPECT_EQ(s.taken().front(), "start " + s.loc.serviceExe + " --tray");
    EXPECT_EQ(s.indexOf("startServiceNow") >= 0, c.state != kServiceRunning);
    EXPECT_EQ(s.takenStartingWith("window"),
              c.opens ? std::vector<std::string>{"window http://127.0.0.1:12950/"} : std::vector<std::string>{});
    if (c.opens) {
      EXPECT_TRUE(ui.asked.empty());
    } else {
      expectBoxes(ui, {{"Tarnlink",
                        "Couldn't start the Tarnlink service.\n\nOpen Services (services.msc), find \"Tarnlink\" and "
                        "click Start, or restart your PC.",
                        kMbIconWarning}});
    }
  }
}

TEST(Setup, OfferToSwitchToTheService) {
  const std::string offer =
      "Tarnlink 2.1.5 now runs as a Windows service.\n\nThat lets it work on the lock screen, on UAC prompts and in "
      "apps running as administrator (like Task Manager).\n\nWindows will ask for administrator permission once. "
      "Switch now?\n\nYes = switch to the service     No = keep running the old way";
  struct Case {
    const char* name;
    std::deque<int> answers;
    int elevated;
    bool result;
    bool elevates, startsService, failureBox;
  };
  const Case cases[] = {
      {"no", {kIdNo}, 0, false, false, false, false},
      {"declined", {kIdYes}, -1, false, true, false, false},
      {"switched", {kIdYes}, 0, true, true, true, false},
      {"failed", {kIdYes, 1}, 1, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSetup s;
    ScriptedUi ui;
    ui.answers = c.answers;
    s.elevatedCode = c.elevated;
    EXPECT_EQ(offerServiceUpgrade(s, ui), c.result);
    ASSERT_GE(ui.asked.size(), 1u);
    EXPECT_EQ(ui.asked[0].title, "Tarnlink update");
    EXPECT_EQ(ui.asked[0].text, offer);
    EXPECT_EQ(ui.asked[0].flags, kMbYesNoQuestion);
    EXPECT_EQ(s.indexOf("elevate --install-service") >= 0, c.elevates);
    EXPECT_EQ(s.takenStartingWith("start "),
              c.startsService ? std::vector<std::string>{"start " + s.loc.serviceExe} : std::vector<std::string>{});
    EXPECT_EQ(ui.asked.size(), c.failureBox ? 2u : 1u);
    if (c.failureBox) {
      EXPECT_EQ(ui.asked[1].text, "The switch to service mode failed (code 1).\n\nDetails are in " +
                                      s.loc.machineDataDir + "/tarnlink.log");
      EXPECT_EQ(ui.asked[1].flags, kMbIconError);
    }
  }
}

TEST(Setup, UninstallerPaths) {
  const Box remove{"Tarnlink", "Remove Tarnlink from this PC?", kMbYesNoQuestion};
  const Box purgeQ{"Tarnlink", "Also delete your settings and security key?\n\n(Choose No if you plan to reinstall.)",
                   kMbYesNoQuestion};
  const Box removed{"Tarnlink", "Tarnlink has been removed.", kMbIconInformation};
  struct Case {
    const char* name;
    bool service, admin, quiet;
    std::deque<int> answers;
    std::vector<Box> boxes;
    std::string elevation;  // "" none
    bool removes;           // the installation is taken away
    bool dataGone;
  };
  const Case cases[] = {
      {"service, remove and purge", true, true, false, {kIdYes, kIdYes, 1}, {remove, purgeQ, removed}, "", true, true},
      {"service, remove, keep data", true, true, false, {kIdYes, kIdNo, 1}, {remove, purgeQ, removed}, "", true, false},
      {"service, keep it", true, true, false, {kIdNo}, {remove}, "", false, false},
      {"service, quiet", true, true, true, {}, {}, "", true, false},
      {"service, not admin", true, false, false, {}, {}, "--uninstall", false, false},
      {"service, not admin, quiet", true, false, true, {}, {}, "--uninstall --quiet", false, false},
      {"per-user, remove and purge", false, true, false, {kIdYes, kIdYes, 1}, {remove, purgeQ, removed}, "", true, true},
      {"per-user, closed the question", false, false, false, {kCancel}, {remove}, "", false, false},
      {"per-user, quiet", false, false, true, {}, {}, "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSetup s;
    ScriptedUi ui;
    ui.answers = c.answers;
    s.state = c.service ? kServiceRunning : kServiceMissing;
    s.admin = c.admin;
    const std::string data = c.service ? s.loc.machineDataDir : s.loc.userDataDir;
    writeFile(data + "/config.json", "{}");
    engine::ContextMenu menu(*s.reg, nullptr);
    menu.update(sys::RegRoot::CurrentUser, s.program, {"BETA"});
    writeFile(s.loc.startMenuShortcut, "lnk");

    runUninstaller(s, ui, c.quiet);

    expectBoxes(ui, c.boxes);
    EXPECT_EQ(s.takenStartingWith("elevate"),
              c.elevation.empty() ? std::vector<std::string>{} : std::vector<std::string>{"elevate " + c.elevation});
    EXPECT_EQ(s.indexOf("sc.exe delete Tarnlink") >= 0, c.removes && c.service);
    EXPECT_EQ(s.indexOf("killOtherInstances") >= 0, c.removes);
    EXPECT_EQ(s.reg->keyExists(sys::RegRoot::CurrentUser, engine::kMenuSubKey), !c.removes);
    EXPECT_EQ(exists(s.loc.startMenuShortcut), !c.removes || c.service);
    const std::string folder = c.service ? s.loc.serviceInstallDir : s.loc.installDir;
    EXPECT_EQ(s.indexOf("cmd.exe /C " + deferredRemovalCommand(folder)) >= 0, c.removes);
    EXPECT_EQ(exists(data + "/config.json"), !c.dataGone);
  }
}

// The last message says what is true: a removal whose steps failed names them and the log, and a
// folder that cannot be removed is one of them.
TEST(Setup, UninstallerSaysWhatFailed) {
  const Box remove{"Tarnlink", "Remove Tarnlink from this PC?", kMbYesNoQuestion};
  const Box purgeQ{"Tarnlink", "Also delete your settings and security key?\n\n(Choose No if you plan to reinstall.)",
                   kMbYesNoQuestion};
  {
    SCOPED_TRACE("the service is not deleted");
    logger().reset();
    RecordingSetup s;
    ScriptedUi ui;
    s.state = kServiceRunning;
    writeFile(s.loc.machineDataDir + "/config.json", "{}");
    s.results.push_back({"sc.exe delete", testing::toolFailure("sc.exe", 5, "Access is denied.")});
    ui.answers = {kIdYes, kIdNo, 1};
    runUninstaller(s, ui, false);
    expectBoxes(ui, {remove, purgeQ,
                     {"Tarnlink",
                      "Tarnlink could not be removed completely. These steps failed: delete service.\n\nDetails are in " +
                          s.loc.machineDataDir + "/tarnlink.log",
                      kMbIconWarning}});
    // The rest went, the program folder too.
    EXPECT_GE(s.indexOf("cmd.exe /C " + deferredRemovalCommand(s.loc.serviceInstallDir)), 0);
  }
  {
    SCOPED_TRACE("no per-user folder to remove");
    logger().reset();
    RecordingSetup s;
    ScriptedUi ui;
    s.loc.installDir = "Programs/Tarnlink";  // %LOCALAPPDATA% was empty
    ui.answers = {kIdYes, kIdYes, 1};
    runUninstaller(s, ui, false);
    // The purge took the log: no log to point at.
    expectBoxes(ui, {remove, purgeQ,
                     {"Tarnlink", "Tarnlink could not be removed completely. These steps failed: program folder.",
                      kMbIconWarning}});
    EXPECT_EQ(s.indexOf("cmd.exe"), -1);
  }
}

}  // namespace
}  // namespace tarnlink::app
