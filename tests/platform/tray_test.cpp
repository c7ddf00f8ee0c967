#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf16.hpp"
#include "platform/headless/tray_headless.hpp"
#include "platform/tray.hpp"

namespace tarnlink::platform {
namespace {

TEST(TrayMenu, StatusLineFollowsTheState) {
  struct Case {
    TrayMenuState s;
    std::string line;
  } cases[] = {
      {{}, "Mouse is on this PC"},
      {{.focus = "BEAR"}, "Controlling BEAR"},
      {{.controlledBy = "OWL"}, "Controlled by OWL"},
      // The game lock says so whatever else is true; controlling wins over being controlled.
      {{.focus = "BEAR", .controlledBy = "OWL", .gameLock = true}, "Game lock is on"},
      {{.focus = "BEAR", .controlledBy = "OWL"}, "Controlling BEAR"},
      {{.helper = true}, "Mouse is on this PC"},
      {{.focus = "BEAR", .gameLock = true, .helper = true, .reachable = false}, "Tarnlink service isn't running"},
      // Only the helper ever talks to an engine it cannot reach.
      {{.reachable = false}, "Mouse is on this PC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trayStatusLine(c.s), c.line);
    auto menu = trayMenu(c.s);
    ASSERT_FALSE(menu.empty());
    EXPECT_EQ(menu[0].text, c.line);
    EXPECT_TRUE(menu[0].grayed);
    EXPECT_EQ(menu[0].id, kMenuNone);
  }
}

MenuItem item(uint32_t id, std::string text, bool checked = false) {
  MenuItem m;
  m.id = id;
  m.text = std::move(text);
  m.checked = checked;
  return m;
}
MenuItem separator() {
  MenuItem m;
  m.separator = true;
  return m;
}

TEST(TrayMenu, ItemsInOrderWithChecks) {
  struct Case {
    TrayMenuState s;
    std::vector<MenuItem> tail;  // everything after the status line
  } cases[] = {
      {{},
       {separator(), item(kMenuOpen, "Open Tarnlink"), item(kMenuBringBack, "Bring mouse back here\tCtrl+Alt+Home"),
        item(kMenuGameLock, "Game lock\tCtrl+Alt+G"), item(kMenuCheckUpdates, "Check for updates"), separator(),
        item(kMenuQuit, "Quit")}},
      {{.gameLock = true},
       {separator(), item(kMenuOpen, "Open Tarnlink"), item(kMenuBringBack, "Bring mouse back here\tCtrl+Alt+Home"),
        item(kMenuGameLock, "Game lock\tCtrl+Alt+G", true), item(kMenuCheckUpdates, "Check for updates"),
        separator(), item(kMenuQuit, "Quit")}},
      // The helper's menu quits the service and can hide its own icon; with the engine away every
      // item stays enabled and the lock shows what was last reported.
      {{.gameLock = true, .helper = true, .reachable = false},
       {separator(), item(kMenuOpen, "Open Tarnlink"), item(kMenuBringBack, "Bring mouse back here\tCtrl+Alt+Home"),
        item(kMenuGameLock, "Game lock\tCtrl+Alt+G", true), item(kMenuCheckUpdates, "Check for updates"),
        separator(), item(kMenuQuit, "Quit Tarnlink"), item(kMenuHideIcon, "Hide this tray icon")}},
  };
  for (const auto& c : cases) {
    auto menu = trayMenu(c.s);
    ASSERT_EQ(menu.size(), c.tail.size() + 1);
    EXPECT_EQ(std::vector<MenuItem>(menu.begin() + 1, menu.end()), c.tail);
  }
}

TEST(TrayText, FieldsAreCutInUtf16Units) {
  const std::string pair = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "\xC3\xA9";
  struct Case {
    std::string in;
    size_t units;
    size_t outUnits;
  } cases[] = {
      {std::string(200, 'a'), kTipUnits, 127},
      {std::string(127, 'a'), kTipUnits, 127},
      {"Tarnlink 2.1.5", kTipUnits, 14},
      {std::string(300, 'b'), kBalloonTextUnits, 255},
      {std::string(80, 'c'), kBalloonTitleUnits, 63},
      // 62 units, then a pair that does not fit in the one unit left: it goes whole.
      {std::string(62, 'd') + pair, kBalloonTitleUnits, 62},
      {std::string(61, 'd') + pair, kBalloonTitleUnits, 63},
      // "é" is one unit though two bytes.
      {accents, kBalloonTitleUnits, 63},
      {"", kTipUnits, 0},
  };
  for (const auto& c : cases) {
    std::u16string w = fitField(c.in, c.units);
    EXPECT_EQ(w.size(), c.outUnits) << c.in;
    EXPECT_EQ(w, toUTF16(c.in).substr(0, c.outUnits)) << c.in;
  }
  EXPECT_EQ(trayTip("2.1.5"), "Tarnlink 2.1.5");
}

// The headless icon keeps the shell's rules, so engine tests see the same refusals Windows gives.
TEST(HeadlessTray, ActsLikeTheShell) {
  headless::HeadlessTray t;
  EXPECT_FALSE(t.setTrayTip(7, "x")) << "no icon yet";
  EXPECT_FALSE(t.showBalloon(7, "t", "x"));
  ASSERT_TRUE(t.addTrayIcon(7));
  EXPECT_FALSE(t.addTrayIcon(7)) << "the same icon twice";
  EXPECT_EQ(t.tip(), "Tarnlink 2.1.5");
  EXPECT_TRUE(t.setTrayTip(7, std::string(200, 'x')));
  EXPECT_EQ(t.tip(), std::string(127, 'x'));
  EXPECT_FALSE(t.showBalloon(8, "t", "x")) << "another window's icon";
  EXPECT_TRUE(t.showBalloon(7, std::string(70, 't'), "text"));
  ASSERT_EQ(t.balloons().size(), 1u);
  EXPECT_EQ(t.balloons()[0].title, std::string(63, 't'));

  // A menu returns only an item that can be chosen.
  auto menu = trayMenu({});
  t.chooseNext(kMenuGameLock);
  t.chooseNext(kMenuNone);
  t.chooseNext(kMenuHideIcon);  // not on the engine's menu
  EXPECT_EQ(t.trackMenu(7, menu), kMenuGameLock);
  EXPECT_EQ(t.trackMenu(7, menu), kMenuNone);
  EXPECT_EQ(t.trackMenu(7, menu), kMenuNone);
  EXPECT_EQ(t.menus().size(), 3u);

  t.shellRestarted();
  EXPECT_FALSE(t.present());
  EXPECT_TRUE(t.addTrayIcon(7));
  EXPECT_TRUE(t.removeTrayIcon(7));
  EXPECT_FALSE(t.removeTrayIcon(7));
  EXPECT_EQ(t.adds(), 2);
}

}  // namespace
}  // namespace tarnlink::platform
