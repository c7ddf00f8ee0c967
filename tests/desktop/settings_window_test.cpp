// The settings window's rules: which program opens it, its size, where the WebView2 runtime is,
// what starts Edge, the hand-over after an update, and the per-session locks.
#include <gtest/gtest.h>

#include <set>

#include "common/tempdir.hpp"
#include "platform/helpers.hpp"
#include "platform/headless/helpers_headless.hpp"
#include "platform/system.hpp"

namespace tarnlink::platform {
namespace {

using sys::RegRoot;
using sys::RegValue;

constexpr const char* kClient = "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// The cases below register kWow and kMachine under HKLM and kUser under HKCU, and a miss falls
// through in that order. One case puts kWow under HKCU to show that root and path must match
// together.
const std::string kWow = std::string("SOFTWARE\\WOW6432Node\\") + kClient;
const std::string kMachine = std::string("SOFTWARE\\") + kClient;
const std::string kUser = std::string("Software\\") + kClient;

// The base size of 1220 by 900 grows by dpi / 96, is cut to the work area and then centred in it.
// At 144 DPI it is 1830 by 1350, so in 3840 by 2100 it starts at (3840 - 1830) / 2 = 1005 and
// (2100 - 1350) / 2 = 375. At 120 DPI the height of 1125 is cut to 1000, which leaves y at 0, and
// x = 1035 / 2 is rounded down to 517.
TEST(SettingsWindowRect, ScalesWithTheDpiCutsToTheWorkAreaAndCentres) {
  struct Case {
    uint32_t dpi;
    // Given as left, top, right, bottom, while the result is x, y, width, height. The area's
    // origin is added after centring: {60, 40, 1980, 1080} is 1920 by 1040, so x = 60 + 350 = 410
    // and y = 40 + 70 = 110.
    WorkArea area;
    WindowRect want;
  } cases[] = {
      {96, {0, 0, 1920, 1040}, {350, 70, 1220, 900}},
      {144, {0, 0, 3840, 2100}, {1005, 375, 1830, 1350}},
      // Cut to a small work area, on both axes, and then it fills it.
      {144, {0, 0, 1366, 728}, {0, 0, 1366, 728}},
      // Only the height is cut.
      {120, {0, 0, 2560, 1000}, {517, 0, 1525, 1000}},
      // A work area that does not start at 0 (a taskbar on the left or top).
      {96, {60, 40, 1980, 1080}, {410, 110, 1220, 900}},
      // No DPI reported counts as 96.
      {0, {0, 0, 1920, 1040}, {350, 70, 1220, 900}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    EXPECT_EQ(settingsWindowRect(c.dpi, c.area), c.want);
  }
}

// The path is built from location, pv and the EBWebView x64 folder; if that file is missing, the
// library directly in the version folder is tried. When neither exists the next key gets its turn,
// and with no key left the answer is an empty string.
TEST(WebView2Runtime, IsFoundByTheRegistryAndTheFilesThatExist) {
  struct Key {
    RegRoot root;
    std::string key, location, pv;
  };
  struct Case {
    const char* name;
    std::vector<Key> keys;
    // The full paths that exist, compared as exact text. The HKCU case has a location ending in a
    // backslash, so it also shows that joining adds no second one.
    std::set<std::string> files;
    std::string want;
  } cases[] = {
      {"nothing registered", {}, {}, ""},
      {"first key, x64 library",
       {{RegRoot::LocalMachine, kWow, "C:\\EV", "120.0.1"}},
       {"C:\\EV\\120.0.1\\EBWebView\\x64\\EmbeddedBrowserWebView.dll", "C:\\EV\\120.0.1\\EmbeddedBrowserWebView.dll"},
       "C:\\EV\\120.0.1\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
      {"only the second library path",
       {{RegRoot::LocalMachine, kWow, "C:\\EV", "120.0.1"}},
       {"C:\\EV\\120.0.1\\EmbeddedBrowserWebView.dll"},
       "C:\\EV\\120.0.1\\EmbeddedBrowserWebView.dll"},
      {"version 0.0.0.0 counts as none, the next key is used",
       {{RegRoot::LocalMachine, kWow, "C:\\Old", "0.0.0.0"}, {RegRoot::LocalMachine, kMachine, "C:\\New", "121.0"}},
       {"C:\\Old\\0.0.0.0\\EmbeddedBrowserWebView.dll", "C:\\New\\121.0\\EmbeddedBrowserWebView.dll"},
       "C:\\New\\121.0\\EmbeddedBrowserWebView.dll"},
      {"a location without a version is skipped",
       {{RegRoot::LocalMachine, kWow, "C:\\EV", ""}, {RegRoot::CurrentUser, kUser, "C:\\Users\\a\\EV", "119.1"}},
       {"C:\\EV\\EmbeddedBrowserWebView.dll", "C:\\Users\\a\\EV\\119.1\\EmbeddedBrowserWebView.dll"},
       "C:\\Users\\a\\EV\\119.1\\EmbeddedBrowserWebView.dll"},
      {"registered but its files are gone: the next key",
       {{RegRoot::LocalMachine, kMachine, "C:\\Gone", "118.0"}, {RegRoot::CurrentUser, kUser, "D:\\EV", "118.0"}},
       {"D:\\EV\\118.0\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
       "D:\\EV\\118.0\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
      {"HKCU only",
       {{RegRoot::CurrentUser, kUser, "C:\\Users\\a\\AppData\\Local\\EV\\", "117.0"}},
       {"C:\\Users\\a\\AppData\\Local\\EV\\117.0\\EmbeddedBrowserWebView.dll"},
       "C:\\Users\\a\\AppData\\Local\\EV\\117.0\\EmbeddedBrowserWebView.dll"},
      {"a key under the wrong root does not count",
       {{RegRoot::CurrentUser, kWow, "C:\\EV", "1.0"}},
       {"C:\\EV\\1.0\\EmbeddedBrowserWebView.dll"},
       ""},
      {"registered, no file at all", {{RegRoot::LocalMachine, kWow, "C:\\EV", "120.0.1"}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = sys::makeMemoryRegistry();
    for (const auto& k : c.keys) {
      // An empty field stays out of the registry altogether, so the case without a version tests a
      // missing pv value, not an empty one.
      if (!k.location.empty()) {
        ASSERT_TRUE(reg->setValue(k.root, k.key, "location", RegValue::string(k.location)).ok());
      }
      if (!k.pv.empty()) {
        ASSERT_TRUE(reg->setValue(k.root, k.key, "pv", RegValue::string(k.pv)).ok());
      }
    }
    auto exists = [&](const std::string& p) { return c.files.count(p) > 0; };
    EXPECT_EQ(webView2DLL(*reg, exists), c.want);
  }
}

// The service's file wins when HKLM holds a Version that is more than blanks and the file is
// there. Either one alone, such as a file left behind without its registry value, gives the
// running program's own path.
TEST(ProgramForWindows, IsTheServicesFileOnlyWhenInstalledAndPresent) {
  const std::string svc = "C:\\Program Files\\Tarnlink\\Tarnlink.exe", self = "C:\\Users\\a\\Tarnlink.exe";
  struct Case {
    const char* name;
    std::optional<RegValue> version;
    bool serviceFileThere;
    std::string want;
  } cases[] = {
      {"installed", RegValue::string("2.1.5"), true, svc},
      {"installed, file missing", RegValue::string("2.1.5"), false, self},
      {"not installed", std::nullopt, true, self},
      {"empty version", RegValue::string("  "), true, self},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = sys::makeMemoryRegistry();
    if (c.version) {
      ASSERT_TRUE(reg->setValue(RegRoot::LocalMachine, "Software\\Tarnlink", "Version", *c.version).ok());
    }
    // This answers false for self too, so the fallback has to be returned without asking whether
    // its file exists.
    auto exists = [&](const std::string& p) { return c.serviceFileThere && p == svc; };
    EXPECT_EQ(programForWindows(*reg, exists, svc, self), c.want);
  }
}

TEST(OpeningTheDashboard, StartsTheWindowProgramElseTheBrowser) {
  const std::string url = "http://127.0.0.1:12950/";
  // The window program is tried in both rounds. The browser gets the address only when that start
  // returns an error, so a successful start does not open the dashboard twice.
  for (bool startFails : {false, true}) {
    SCOPED_TRACE(startFails);
    std::vector<Launch> started;
    std::vector<std::string> browsed;
    openSettingsWindowWith(
        url, "C:\\T\\Tarnlink.exe",
        [&](const std::string& p, const std::vector<std::string>& a) {
          started.push_back({p, a});
          return startFails ? Error("cannot start") : Error();
        },
        [&](const std::string& u) { browsed.push_back(u); });
    EXPECT_EQ(started, (std::vector<Launch>{{"C:\\T\\Tarnlink.exe", {"--window", url}}}));
    EXPECT_EQ(browsed, startFails ? std::vector<std::string>{url} : std::vector<std::string>{});
  }
}

TEST(AppStyleBrowser, EdgeInAppModeElseTheDefaultHandler) {
  const std::string url = "http://127.0.0.1:12950/";
  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  const std::string edge = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
  struct Case {
    const char* name;
    std::optional<std::string> registered;
    bool fileThere, startFails;
    bool wantEdge, wantBrowser;
  } cases[] = {
      {"Edge registered and there", edge, true, false, true, false},
      {"registered with quotes", "\"" + edge + "\"", true, false, true, false},
      {"registered, file gone", edge, false, false, false, true},
      {"not registered", std::nullopt, true, false, false, true},
      {"Edge does not start", edge, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = sys::makeMemoryRegistry();
    if (c.registered) {
      ASSERT_TRUE(reg->setValue(RegRoot::LocalMachine, key, "", RegValue::string(*c.registered)).ok());
    }
    // Matches the bare path, so the quoted registration passes only if the quotes come off before
    // the file is looked for. The launch expected below carries the unquoted path as well.
    auto exists = [&](const std::string& p) { return c.fileThere && p == edge; };
    std::vector<Launch> started;
    std::vector<std::string> browsed;
    openAppStyleBrowser(
        *reg, exists, url,
        [&](const std::string& p, const std::vector<std::string>& a) {
          // Noted before the result is chosen, so a failed attempt counts too. That is why the
          // case where Edge does not start expects both the Edge launch and the browser.
          started.push_back({p, a});
          return c.startFails ? Error("cannot start") : Error();
        },
        [&](const std::string& u) { browsed.push_back(u); });
    std::vector<Launch> wantStarted;
    if (c.wantEdge) wantStarted.push_back({edge, {"--app=" + url, "--window-size=1220,900"}});
    EXPECT_EQ(started, wantStarted);
    EXPECT_EQ(browsed, c.wantBrowser ? std::vector<std::string>{url} : std::vector<std::string>{});
  }
}

// The scheme is matched in either case and something must follow the slashes. Blanks and line
// breaks are refused anywhere, so text such as " --x" cannot travel along with an address that
// becomes part of a command line.
TEST(WebAddress, OnlyHttpAndHttpsAddressesAreOpened) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:12950/", true},  {"HTTPS://example.org/x", true}, {"http://", false},
      {"", false},                        {"C:\\Windows\\notepad.exe", false}, {"file:///C:/x.exe", false},
      {"javascript:alert(1)", false},     {"http://a/ --x", false},        {"http://a/\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWebAddress(c.url), c.ok) << c.url;
}

// A hand-over is due when the service's version is set, differs from the program's own 2.1.5 and
// is not the one already handed over to. Starting from "", 2.1.6 is due the first time and not the
// second; starting from "2.1.6" it is not due at all, but 2.1.7 is.
TEST(WindowHandOver, HappensOncePerVersionSeen) {
  struct Step {
    std::string version;
    bool due;
  };
  struct Case {
    const char* name;
    std::string handedOver;  // as the window starts
    std::vector<Step> steps;
  } cases[] = {
      {"no service version", "", {{"", false}, {"", false}}},
      {"same version as this program", "", {{"2.1.5", false}}},
      {"an update hands over once", "", {{"2.1.5", false}, {"2.1.6", true}, {"2.1.6", false}}},
      {"a window opened by a hand-over stays for that version", "2.1.6", {{"2.1.6", false}, {"2.1.6", false}}},
      {"and hands over again for a later one", "2.1.6", {{"2.1.6", false}, {"2.1.7", true}, {"2.1.7", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One string lives through all steps of a case, because the answer for a repeated version
    // depends on what the earlier step left in it.
    std::string handedOver = c.handedOver;
    for (const auto& s : c.steps) EXPECT_EQ(windowHandOverDue(s.version, "2.1.5", handedOver), s.due) << s.version;
  }
}

TEST(SessionLock, IsHeldOncePerSessionAndFreedWithItsObject) {
  testkit::TempDir dir;
  // The lock is held as long as this pointer owns its object. The folder is the test's own, so a
  // running Tarnlink or another test cannot hold the same name.
  auto first = headless::trySessionLockIn(dir.str(), "Tarnlink.Tray");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(headless::trySessionLockIn(dir.str(), "Tarnlink.Tray"), nullptr);
  // Another name is another lock.
  EXPECT_NE(headless::trySessionLockIn(dir.str(), "Tarnlink.Window"), nullptr);

  // Retries: a lock that stays held is given up after the attempts, with a pause between each two.
  int pauses = 0;
  auto take = [&] { return headless::trySessionLockIn(dir.str(), "Tarnlink.Tray"); };
  // No pause follows the last attempt, so 42 attempts make 41 pauses.
  EXPECT_EQ(takeWithRetries(take, 42, [&] { ++pauses; }), nullptr);
  EXPECT_EQ(pauses, 41);
  // Freed during the wait: taken at the next attempt.
  pauses = 0;
  auto taken = takeWithRetries(take, 42, [&] {
    // Letting go in the third pause means attempts 1 to 3 fail and the fourth succeeds, so the
    // count stops at 3 pauses.
    if (++pauses == 3) first.reset();
  });
  EXPECT_NE(taken, nullptr);
  EXPECT_EQ(pauses, 3);
}

}  // namespace
}  // namespace tarnlink::platform
