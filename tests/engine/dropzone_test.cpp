// The drop zone: where it goes, when it shows and hides, and what a drop does, on engines wired
// together in one process. Each node's tray window is a headless mailbox that the test pumps
// itself, standing in for the UI thread.
#include <gtest/gtest.h>

#include <thread>

#include "engine/dropzone.hpp"
#include "engine/tray.hpp"
#include "harness.hpp"

namespace tarnlink::engine::testing {
namespace {

using geom::Dir;
using View = hl::HeadlessDropZone::View;

TEST(ZonePlacement, FlushWithTheEdgeCentredOnThePointAndWhollyOnTheMonitor) {
  // A monitor left of the primary (negative coordinates), the primary, and a smaller one on the
  // right that starts lower.
  geom::Desk desk = geom::Desk::Sorted({{-1920, 0, 0, 1080}, {0, 0, 1920, 1080}, {1920, 200, 3200, 920}});
  struct Case {
    Dir dir;
    int32_t x, y;
    geom::Point at;
  } cases[] = {
      {Dir::Right, 3199, 500, {2860, 448}},   // right edge of the right-most monitor, centred on y
      {Dir::Right, 3199, 900, {2860, 816}},   // near its bottom: kept on the monitor
      {Dir::Right, 3199, 210, {2860, 200}},   // near its top, which is lower than the primary's
      {Dir::Left, -1920, 300, {-1920, 248}},  // the monitor left of the primary
      {Dir::Left, -1920, 5, {-1920, 0}},
      {Dir::Up, 1000, 0, {830, 0}},
      {Dir::Up, 40, 0, {0, 0}},               // near the primary's left end
      {Dir::Down, 1900, 1079, {1580, 976}},   // near its right end
      {Dir::Down, -1000, 1079, {-1170, 976}},
      {Dir::None, 1000, 1079, {830, 976}},    // any other direction counts as down
      {Dir::Right, 5000, 500, {2860, 448}},   // outside every monitor: the nearest one
  };
  for (const auto& c : cases) {
    geom::Point p = zonePlacement(desk, c.dir, c.x, c.y);
    EXPECT_EQ(p.X, c.at.X) << geom::String(c.dir) << " " << c.x << "," << c.y;
    EXPECT_EQ(p.Y, c.at.Y) << geom::String(c.dir) << " " << c.x << "," << c.y;
  }
}

// C (1,1), A (2,1), B (3,1). A has the three monitors of the placement table.
class ZoneTest : public ::testing::Test {
 protected:
  std::map<std::string, config::Pos> layout{{"C", {1, 1}}, {"A", {2, 1}}, {"B", {3, 1}}};
  // The zone's delayed hide runs when a test moves the clock, never by itself.
  base::TestClock clock;
  Node a{"A", {{0, 0, 1920, 1080}, {-1920, 0, 0, 1080}, {1920, 200, 3200, 920}}, layout, &clock};
  Node b{"B", {{0, 0, 1920, 1080}}, layout, &clock};
  Node c{"C", {{0, 0, 1920, 1080}}, layout, &clock};
  Wire wire;

  void SetUp() override {
    for (Node* n : {&a, &b, &c}) {
      App* app = n->app.get();
      ASSERT_TRUE(n->plat.ui.createTrayWindow(false, [app](uint32_t m, uintptr_t w, intptr_t l) {
        handleMail(*app, m, w, l);
      }).ok());
      {
        base::MutexLock lk(app->mu);
        app->trayHwnd = n->plat.ui.trayWindow();
      }
      installDropZone(*app);
      createDropZoneWindow(*app);
    }
    wire.connect(a, b);
    wire.connect(a, c);
    wire.connect(b, c);
  }
  // The UI thread of `n` handles what was posted to it.
  void ui(Node& n) { n.plat.ui.pumpPending(); }
  ZoneState zone(Node& n) {
    base::MutexLock lk(n.app->mu);
    return n.app->zone;
  }
  View shown(int32_t left, int32_t top, const std::string& target) {
    return View{true, {left, top, left + platform::kZoneWidth, top + platform::kZoneHeight}, "Drop to send to " + target};
  }
};

TEST_F(ZoneTest, ADragAlongTheEdgeKeepsTheZoneAndAnotherEdgeMovesAndRenamesIt) {
  EXPECT_FALSE(a.button(kWmLButtonDown));
  for (int32_t y : {500, 600, 700}) EXPECT_FALSE(a.move(3199, y));
  ui(a);
  EXPECT_EQ(a.focus(), "") << "a held button never crosses";
  EXPECT_EQ(a.plat.zone.view(), shown(2860, 448, "B"));
  EXPECT_EQ(a.plat.zone.shows(), 1);
  EXPECT_EQ(zone(a).showCount, 1);

  EXPECT_FALSE(a.move(-1920, 300));
  ui(a);
  EXPECT_EQ(a.plat.zone.view(), shown(-1920, 248, "C"));
  EXPECT_EQ(zone(a).showCount, 2);
  EXPECT_TRUE(zone(a).local);
}

TEST_F(ZoneTest, ReleasingHidesAfterTheDelayUnlessANewDragComesFirst) {
  struct Case {
    const char* name;
    bool newDrag;  // the button goes down again and the pointer meets the same edge
  } cases[] = {{"released", false}, {"dragged again", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(a.button(kWmLButtonDown));
    EXPECT_FALSE(a.move(3199, 500));
    ui(a);
    ASSERT_TRUE(a.plat.zone.view().visible);
    EXPECT_FALSE(a.button(kWmLButtonUp));
    clock.advance(kZoneHideDelay - std::chrono::milliseconds(1));
    a.app->tasks.flush();
    ui(a);
    EXPECT_TRUE(a.plat.zone.view().visible) << "hidden before the delay";
    if (k.newDrag) {
      EXPECT_FALSE(a.button(kWmLButtonDown));
      EXPECT_FALSE(a.move(3199, 520));
    }
    clock.advance(std::chrono::milliseconds(1));
    a.app->tasks.flush();
    ui(a);
    EXPECT_EQ(a.plat.zone.view().visible, k.newDrag);
    EXPECT_EQ(zone(a).shown, k.newDrag);
    if (k.newDrag) {
      EXPECT_FALSE(a.button(kWmLButtonUp));
    }
    clock.advance(kZoneHideDelay);
    a.app->tasks.flush();
    ui(a);
    EXPECT_FALSE(a.plat.zone.view().visible);
  }
}

TEST_F(ZoneTest, AnEmptyDropOnlyHidesTheZone) {
  EXPECT_FALSE(a.button(kWmLButtonDown));
  EXPECT_FALSE(a.move(3199, 500));
  ui(a);
  ASSERT_TRUE(a.plat.zone.drop({}));
  EXPECT_FALSE(a.plat.zone.view().visible);
  EXPECT_FALSE(zone(a).shown);
  EXPECT_EQ(a.focus(), "");
  wire.pump();
  EXPECT_TRUE(wire.types("A", "B").empty());
}

// A controls B; a held button at B's edges asks B for its zone; B's drop moves A's focus on.
TEST_F(ZoneTest, ADropOnAControlledPcMovesTheControllersFocusToTheTarget) {
  struct Case {
    int32_t stepX;  // pushes B's virtual cursor against one of its edges
    std::string target;
    Dir dir;
    std::string focusAfter;
  } cases[] = {{3000, "C", Dir::Right, "C"}, {-3000, "A", Dir::Left, ""}};
  for (Node* n : {&a, &b, &c}) {
    base::MutexLock lk(n->app->mu);
    n->app->cfg.Positions = {{"A", {1, 1}}, {"B", {2, 1}}, {"C", {3, 1}}};
  }
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    ASSERT_TRUE(a.move(3199, 540));
    wire.pump();
    ASSERT_EQ(a.focus(), "B");
    EXPECT_TRUE(a.button(kWmLButtonDown));
    EXPECT_TRUE(a.step(k.stepX, 0));
    EXPECT_TRUE(a.step(k.stepX, 0));
    wire.pump();
    ui(b);
    int32_t left = k.dir == Dir::Right ? 1920 - platform::kZoneWidth : 0;
    int32_t vy;
    {
      base::MutexLock lk(a.app->mu);
      vy = a.app->control.vy;
    }
    EXPECT_EQ(b.plat.zone.view(), shown(left, vy - platform::kZoneHeight / 2, k.target));
    EXPECT_FALSE(zone(b).local);
    EXPECT_EQ(wire.messages("A", "B", proto::msgZoneShow).size(), 1u) << "once per target and edge";

    // The files are dropped on B's zone (the user lets go there, which B sees as A's button).
    ASSERT_TRUE(b.plat.zone.drop({"/home/u/a.txt", "/home/u/b.txt", "/home/u/c.txt"}));
    EXPECT_FALSE(b.plat.zone.view().visible);
    wire.pump();
    auto drops = wire.messages("B", "A", proto::msgDrop);
    ASSERT_EQ(drops.size(), 1u);
    auto d = proto::decodeDropZone(drops[0]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Target, k.target);
    EXPECT_EQ(d->Dir, k.dir);
    ui(a);
    EXPECT_EQ(a.focus(), k.focusAfter);
    if (k.focusAfter.empty()) {
      // Home at the matching point of A's right edge (the monitor there is 200..920 high).
      auto [x, y] = a.plat.input.cursor();
      EXPECT_GE(x, 3190);
      EXPECT_LT(x, 3200);
      EXPECT_GE(y, 200);
      EXPECT_LT(y, 920);
    }
    base::MutexLock lk(a.app->mu);
    EXPECT_EQ(a.app->control.zoneSent, "");
    EXPECT_EQ(a.app->pendingDrop.From, "");
    // Ready for the next case: the button up and the focus home.
    a.app->control.btnDown = 0;
    a.app->control.sentBtns.clear();
    if (!a.app->control.focus.empty()) {
      a.app->leaveRemote();
      a.app->returnLocalNow(Dir::None, 0.5);
    }
    wire.log.clear();
  }
}

TEST_F(ZoneTest, ADropReportIsIgnoredUnlessItComesFromTheFocusedPcAndNamesAConnectedOne) {
  ASSERT_TRUE(a.move(3199, 540));
  wire.pump();
  ASSERT_EQ(a.focus(), "B");
  struct Case {
    const char* from;
    std::string target;
  } cases[] = {{"C", "A"}, {"B", "NOBODY"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.from);
    a.app->handleMessage(wire.peerOf(a, k.from), proto::buildDrop(proto::DropZone{Dir::Right, k.target, 0, 0}));
    ui(a);
    EXPECT_EQ(a.focus(), "B");
  }
}

#ifndef NDEBUG
// The zone window is driven from the UI thread only: once a thread has driven it (here the test's,
// as the message loop's would), a zone call from any other thread ends the engine.
TEST_F(ZoneTest, AZoneCallFromAnotherThreadThanTheUiThreadIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        uiShowZone(*a.app);
        std::thread([&] { uiHideZone(*a.app, 0); }).join();
      },
      "the UI thread only: called from another thread");
}
#endif

}  // namespace
}  // namespace tarnlink::engine::testing
