#include "app/modes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "base/version.hpp"

namespace tarnlink::app {
namespace {

using V = std::vector<std::string>;

TEST(Args, FlagsAndValues) {
  Args a(V{"x", "--window", "http://127.0.0.1:12950/", "--Service", "--desktop"});
  EXPECT_TRUE(a.has("--window"));
  EXPECT_FALSE(a.has("--service"));  // case matters
  EXPECT_FALSE(a.has("--win"));
  EXPECT_EQ(a.value("--window"), "http://127.0.0.1:12950/");
  EXPECT_EQ(a.value("--desktop"), "");  // last argument: no value
  EXPECT_EQ(a.value("--tray"), "");
  // The first occurrence that has an argument after it.
  EXPECT_EQ(Args(V{"--desktop", "Winlogon", "--desktop", "Default"}).value("--desktop"), "Winlogon");
  EXPECT_EQ(Args(V{"--window", "--window"}).value("--window"), "--window");
  EXPECT_EQ(Args(V{"--window"}).value("--window"), "");
}

struct Row {
  V args;
  Mode mode;
  bool serviceMode = false;
  std::string value = {};
  bool quiet = false;
};

TEST(ModeTable, FlagRowsInOrder) {
  const Row rows[] = {
      {{"--tray", "--service", "--agent"}, Mode::Service, true},
      {{"--window", "w", "--agent"}, Mode::Agent, true},
      {{"--tray", "--version", "--help"}, Mode::Help},
      {{"--portable", "-h"}, Mode::Help},
      {{"/?"}, Mode::Help},
      {{"--send", "--version"}, Mode::Version},
      {{"--version", "--agent"}, Mode::Agent, true},
      {{"--send", "--tray"}, Mode::Tray},
      {{"--open-received", "--send", "f.txt"}, Mode::Send},
      {{"--window", "--open-received"}, Mode::OpenReceived},
      {{"--install-service", "--window", "http://127.0.0.1:1/"}, Mode::Window, false, "http://127.0.0.1:1/"},
      {{"--window"}, Mode::Window, false, ""},
      {{"--stop-service", "--install-service"}, Mode::InstallService, true},
      {{"--start-service", "--stop-service"}, Mode::StopService},
      {{"--uninstall", "--start-service"}, Mode::StartService},
      {{"--quiet", "--uninstall"}, Mode::Uninstall, false, "", true},
      {{"--uninstall"}, Mode::Uninstall},
      {{"--SERVICE", "--portable"}, Mode::Engine},
      {{"--portable"}, Mode::Engine},
  };
  // Flag rows never ask about the installation.
  auto asked = [] {
    ADD_FAILURE() << "installation facts asked for a flag row";
    return true;
  };
  ModeFacts facts{asked, asked, [] { return 0; }};
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    ModeChoice c = chooseMode(Args(r.args), r.mode == Mode::Engine ? ModeFacts{} : facts);
    EXPECT_EQ(c.mode, r.mode);
    EXPECT_EQ(c.setServiceMode, r.serviceMode);
    EXPECT_EQ(c.value, r.value);
    EXPECT_EQ(c.quiet, r.quiet);
    EXPECT_FALSE(c.runInstaller && r.mode != Mode::Engine);
  }
}

TEST(ModeTable, InstallationRows) {
  struct Case {
    const char* name;
    V args;
    bool serviceHere, installed;
    int serviceState;
    Mode mode;
    bool offer, installer;
  } cases[] = {
      {"service's own file", {}, true, true, 4, Mode::ServiceUI, false, false},
      {"service's own file, even after an update", {"--updated"}, true, true, 4, Mode::ServiceUI, false, false},
      {"updated per-user install, no service: offer", {"--updated"}, false, true, 0, Mode::Engine, true, false},
      {"updated per-user install, service present", {"--updated"}, false, true, 1, Mode::Engine, false, false},
      {"per-user install started normally", {}, false, true, 0, Mode::Engine, false, false},
      {"not installed: installer first", {"--background"}, false, false, 0, Mode::Engine, false, true},
      {"not installed, portable", {"--portable"}, false, false, 0, Mode::Engine, false, false},
      {"not installed, started by the installer", {"--installed"}, false, false, 0, Mode::Engine, false, false},
      {"not installed, started by the updater", {"--updated"}, false, false, 0, Mode::Engine, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ModeFacts f{[&] { return tc.serviceHere; }, [&] { return tc.installed; }, [&] { return tc.serviceState; }};
    ModeChoice c = chooseMode(Args(tc.args), f);
    EXPECT_EQ(c.mode, tc.mode);
    EXPECT_EQ(c.offerUpgrade, tc.offer);
    EXPECT_EQ(c.runInstaller, tc.installer);
    EXPECT_FALSE(c.setServiceMode);
  }
  // With nothing known about the installation the installer row applies.
  EXPECT_TRUE(chooseMode(Args(), ModeFacts{}).runInstaller);
}

TEST(ModeTable, UnknownArguments) {
  const std::pair<V, V> cases[] = {
      {{}, {}},
      {{"--portable", "--background", "--listen", "127.0.0.2", "--data-dir", "/tmp/x"}, {}},
      {{"--agent", "--desktop", "Winlogon", "--updated", "--installed"}, {}},
      // A value that looks like a flag is still the value.
      {{"--data-dir", "--odd-folder", "--portable"}, {}},
      {{"--portable", "--bogus", "-x", "stray"}, {"--bogus", "-x", "stray"}},
      // Flags are matched exactly.
      {{"--Portable", "--listen"}, {"--Portable"}},
  };
  for (const auto& [args, unknown] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(unknownArgs(Args(args)), unknown);
  }
}

TEST(ModeTable, VersionAndHelpTexts) {
  EXPECT_EQ(versionText(), std::string(kAppName) + " " + kVersion);
  const std::string help = helpText();
  EXPECT_TRUE(help.starts_with(versionText() + ": ")) << help;
  // One line per mode or option, each flag of the program among them.
  for (const char* flag : {"--portable", "--background", "--listen", "--data-dir", "--send", "--open-received",
                           "--window", "--tray", "--install-service", "--start-service", "--stop-service",
                           "--uninstall", "--service", "--agent", "--installed", "--help", "--version"})
    EXPECT_NE(help.find("\n  " + std::string(flag)), std::string::npos) << flag;
}

// Handlers that record what ran, in order.
struct Recorder {
  std::vector<std::string> ran;
  Handlers::Run as(std::string name, int code) {
    return [this, name, code](const Args&) {
      ran.push_back(name);
      return code;
    };
  }
};

TEST(Dispatch, RunsTheChosenHandlerAndReturnsItsCode) {
  Recorder r;
  Handlers h;
  h.runEngine = r.as("engine", 30);
  h.runSettingsWindow = [&](const Args& a) {
    r.ran.push_back("window " + a.value("--window"));
    return 0;
  };
  h.startUpgradeOffer = [&](const Args&) { r.ran.push_back("offer"); };
  h.runInstaller = [&](const Args&) -> std::optional<int> {
    r.ran.push_back("installer");
    return std::nullopt;  // run once
  };

  Args w(V{"--window", "http://127.0.0.1:12950/"});
  EXPECT_EQ(dispatch(chooseMode(w, {}), w, h), 0);
  Args agent(V{"--agent", "--desktop", "Winlogon"});
  EXPECT_EQ(dispatch(chooseMode(agent, {}), agent, h), 30);
  Args plain;
  EXPECT_EQ(dispatch(chooseMode(plain, {}), plain, h), 30);
  h.showHelp = r.as("help", 0);
  h.showVersion = r.as("version", 0);
  Args help(V{"--help", "--portable"});
  EXPECT_EQ(dispatch(chooseMode(help, {}), help, h), 0);
  Args version(V{"--version"});
  EXPECT_EQ(dispatch(chooseMode(version, {}), version, h), 0);
  Args updated(V{"--updated"});
  ModeFacts installedNoService{nullptr, [] { return true; }, [] { return 0; }};
  EXPECT_EQ(dispatch(chooseMode(updated, installedNoService), updated, h), 30);
  EXPECT_EQ(r.ran, (V{"window http://127.0.0.1:12950/", "engine", "installer", "engine", "help", "version", "offer",
                      "engine"}));
}

// An installer that ends the process (installed, cancelled, failed) gives its code; the engine
// does not start.
TEST(Dispatch, InstallerThatEndsTheProcessGivesItsCode) {
  for (int code : {0, 1}) {
    Recorder r;
    Handlers h;
    h.runEngine = r.as("engine", 30);
    h.runInstaller = [&](const Args&) -> std::optional<int> {
      r.ran.push_back("installer");
      return code;
    };
    Args plain;
    EXPECT_EQ(dispatch(chooseMode(plain, {}), plain, h), code);
    EXPECT_EQ(r.ran, V{"installer"});
  }
}

TEST(Dispatch, MissingModesSayTheyAreNotAvailable) {
  Recorder r;
  Handlers h;
  h.runEngine = r.as("engine", 0);
  // No installer in this build: the engine starts as if the user chose to run once.
  Args plain;
  EXPECT_EQ(dispatch(chooseMode(plain, {}), plain, h), 0);
  EXPECT_EQ(r.ran, V{"engine"});

  Args tray(V{"--tray"});
  ::testing::internal::CaptureStderr();
  int code = dispatch(chooseMode(tray, {}), tray, h);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(code, 0);
  EXPECT_EQ(err, "The tray helper is not available in this build\n");

}

}  // namespace
}  // namespace tarnlink::app
