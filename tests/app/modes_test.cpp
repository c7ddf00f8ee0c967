#include "app/modes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  Role role = Role::User;
  std::string value = {};
  bool quiet = false;
};

TEST(ModeTable, FlagRowsInOrder) {
  const Row rows[] = {
      {{"--tray", "--service", "--agent"}, Mode::Service, Role::ServiceHost},
      {{"--window", "w", "--agent"}, Mode::Agent, Role::Agent},
      {{"--tray", "--version", "--help"}, Mode::Help},
      {{"--portable", "-h"}, Mode::Help},
      {{"/?"}, Mode::Help},
      {{"--send", "--version"}, Mode::Version},
      {{"--version", "--agent"}, Mode::Agent, Role::Agent},
      {{"--send", "--tray"}, Mode::Tray},
      {{"--open-received", "--send", "f.txt"}, Mode::Send},
      {{"--window", "--open-received"}, Mode::OpenReceived},
      {{"--install-service", "--window", "http://127.0.0.1:1/"}, Mode::Window, Role::User, "http://127.0.0.1:1/"},
      {{"--window"}, Mode::Window, Role::User, ""},
      {{"--stop-service", "--install-service"}, Mode::InstallService, Role::Installer},
      {{"--start-service", "--stop-service"}, Mode::StopService},
      {{"--uninstall", "--start-service"}, Mode::StartService},
      {{"--quiet", "--uninstall"}, Mode::Uninstall, Role::User, "", true},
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
    EXPECT_EQ(c.role, r.role);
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
    EXPECT_EQ(c.role, Role::User);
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
  // The lines come from the table: one column of texts, the engine's lines first, the modes the
  // system starts last.
  const std::string body = help.substr(help.find("\n\n  ") + 2);
  std::vector<std::string> lines;
  for (size_t at = 0; at <= body.size();) {
    size_t end = std::min(body.find('\n', at), body.size());
    lines.push_back(body.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 18u) << help;
  for (const std::string& l : lines) {
    ASSERT_GT(l.size(), 26u) << l;
    EXPECT_TRUE(l.starts_with("  ") && l[2] != ' ') << l;
    EXPECT_EQ(l[25], ' ') << l;
    EXPECT_NE(l[26], ' ') << l;
  }
  EXPECT_TRUE(lines.front().starts_with("  (no mode) ")) << help;
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("  --service ")) << help;
  EXPECT_TRUE(lines.back().starts_with("  --agent --desktop NAME ")) << help;
}

TEST(ModeTable, EveryModeHasItsRowAndName) {
  const Mode all[] = {Mode::Service,     Mode::Agent,          Mode::Help,        Mode::Version,      Mode::Tray,
                      Mode::Send,        Mode::OpenReceived,   Mode::Window,      Mode::InstallService,
                      Mode::StopService, Mode::StartService,   Mode::Uninstall,   Mode::ServiceUI,    Mode::Engine};
  EXPECT_EQ(modeTable().size(), std::size(all));
  for (Mode m : all) {
    EXPECT_EQ(modeRow(m).mode, m);
    EXPECT_FALSE(modeName(m).empty());
    EXPECT_NE(modeRow(m).run, nullptr);
  }
  EXPECT_EQ(modeName(Mode::Agent), "The service agent");
  EXPECT_EQ(modeTable().back().mode, Mode::Engine);  // what runs when nothing else applies
}

// Handlers that record what ran, in order.
struct Recorder {
  std::vector<std::string> ran;
  Handlers::Run as(std::string name, int code) {
    return [this, name, code](const Args&, const ModeChoice&) {
      ran.push_back(name);
      return code;
    };
  }
};

TEST(Dispatch, RunsTheChosenHandlerAndReturnsItsCode) {
  Recorder r;
  Handlers h;
  // The engine is told its role and whether to offer the service.
  h.runEngine = [&](const Args&, const ModeChoice& c) {
    r.ran.push_back(std::string(c.role == Role::Agent ? "agent" : "engine") + (c.offerUpgrade ? " offering" : ""));
    return 30;
  };
  h.runSettingsWindow = [&](const Args& a, const ModeChoice& c) {
    r.ran.push_back("window " + a.value("--window") + " " + c.value);
    return 0;
  };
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
  EXPECT_EQ(r.ran, (V{"window http://127.0.0.1:12950/ http://127.0.0.1:12950/", "agent", "installer", "engine", "help",
                      "version", "engine offering"}));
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
