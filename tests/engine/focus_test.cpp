// Focus switching between engines wired together in one process.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace tarnlink::engine::testing {
namespace {

using geom::Dir;

// A (1,1): two monitors side by side. B (2,1): its primary at the origin and a smaller monitor to
// its left. C (3,1): one monitor.
class FocusTest : public ::testing::Test {
 protected:
  std::map<std::string, config::Pos> layout{{"A", {1, 1}}, {"B", {2, 1}}, {"C", {3, 1}}};
  Node a{"A", {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}}, layout};
  Node b{"B", {{0, 0, 2560, 1440}, {-1920, 0, 0, 1080}}, layout};
  Node c{"C", {{0, 0, 1920, 1080}}, layout};
  Wire wire;

  void SetUp() override {
    wire.connect(a, b);
    wire.connect(b, c);
    wire.connect(a, c);
  }
  // Pushes A's cursor against its right edge: the focus goes to B.
  void enterB() {
    ASSERT_TRUE(a.move(3839, 540));
    wire.pump();
    ASSERT_EQ(a.focus(), "B");
  }
};

TEST_F(FocusTest, CrossingRightEdgeEntersLeftmostMonitorAndLeavingComesBack) {
  EXPECT_TRUE(a.move(3839, 540));
  wire.pump();
  EXPECT_EQ(a.focus(), "B");
  // B is entered on its left-most monitor at Left + 2, at the same fraction of the height.
  auto enter = wire.messages("A", "B", proto::msgEnter);
  ASSERT_EQ(enter.size(), 1u);
  EXPECT_EQ(proto::decodePoint(enter[0]), (geom::Point{-1918, 720}));
  EXPECT_EQ(b.plat.input.cursor(), (std::pair<int32_t, int32_t>{-1918, 720}));
  {
    base::MutexLock lk(b.app->mu);
    EXPECT_EQ(b.app->remote.controlledBy, "A");
  }
  // A's cursor is parked at its primary's centre and hidden.
  EXPECT_EQ(a.plat.input.cursorMoves().back(), (std::pair<int32_t, int32_t>{960, 540}));
  EXPECT_EQ(a.cursorRequests(), std::vector<bool>{true});
  {
    base::MutexLock lk(a.app->mu);
    EXPECT_EQ(a.app->usage.Switches, 1);
  }

  // The parking echo is swallowed and moves nothing.
  EXPECT_TRUE(a.step(0, 0));
  wire.pump();
  EXPECT_TRUE(wire.messages("A", "B", proto::msgMove).empty());

  // Moving along B sends absolute positions on B's desk.
  EXPECT_TRUE(a.step(100, -20));
  wire.pump();
  auto moves = wire.messages("A", "B", proto::msgMove);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(proto::decodePoint(moves[0]), (geom::Point{-1818, 700}));
  EXPECT_TRUE(a.step(-100, 20));

  // Past B's left edge: B gets msgLeave and A's cursor comes back on its right-most monitor at
  // Right - 3, at the matching height, visible again.
  EXPECT_TRUE(a.step(-5, 0));
  wire.pump();
  EXPECT_EQ(a.focus(), "");
  EXPECT_EQ(wire.types("A", "B").back(), proto::msgLeave);
  EXPECT_EQ(a.plat.input.cursorMoves().back(), (std::pair<int32_t, int32_t>{3837, 539}));
  EXPECT_EQ(a.cursorRequests(), std::vector<bool>{false});
  base::MutexLock lk(b.app->mu);
  EXPECT_EQ(b.app->remote.controlledBy, "");
}

TEST_F(FocusTest, FocusMovesOnToTheNextPcAndWrapsOnlyWhenAsked) {
  enterB();
  // Across B's primary to its right edge, which leads to C: B is left (msgLeave), C is entered
  // at its Left + 2.
  EXPECT_TRUE(a.step(3000, 0));
  wire.pump();
  EXPECT_EQ(a.focus(), "B");
  EXPECT_TRUE(a.step(3000, 0));
  wire.pump();
  EXPECT_EQ(a.focus(), "C");
  EXPECT_EQ(wire.types("A", "B").back(), proto::msgLeave);
  auto enter = wire.messages("A", "C", proto::msgEnter);
  ASSERT_EQ(enter.size(), 1u);
  EXPECT_EQ(proto::decodePoint(enter[0])->X, 2);
  // A's cursor stays parked and hidden on a hop between peers.
  EXPECT_EQ(a.plat.input.cursorMoves().back(), (std::pair<int32_t, int32_t>{960, 540}));
  for (bool hide : a.cursorRequests()) EXPECT_TRUE(hide);

  // C is the right-most: without wrap-around its right edge leads nowhere.
  EXPECT_TRUE(a.step(5000, 0));
  wire.pump();
  EXPECT_EQ(a.focus(), "C");
  {
    base::MutexLock lk(a.app->mu);
    a.app->cfg.WrapAround = true;
  }
  EXPECT_TRUE(a.step(10, 0));
  wire.pump();
  EXPECT_EQ(a.focus(), "");  // wrapped round to A, the left-most
  EXPECT_EQ(a.plat.input.cursorMoves().back().first, 2);
}

TEST_F(FocusTest, PeerWithoutUsableScreenIsNotEntered) {
  {
    base::MutexLock lk(a.app->mu);
    a.app->pcs.peer("B")->Screen = proto::Screen{0, 0, 1, 1, {}};
  }
  EXPECT_FALSE(a.move(3839, 540));
  EXPECT_EQ(a.focus(), "");
}

TEST_F(FocusTest, HideCursorOffLeavesTheCursorVisibleAtThePark) {
  {
    base::MutexLock lk(a.app->mu);
    a.app->cfg.HideCursor = false;
  }
  enterB();
  EXPECT_TRUE(a.cursorRequests().empty());
  EXPECT_EQ(a.plat.input.cursorMoves().back(), (std::pair<int32_t, int32_t>{960, 540}));
}

TEST_F(FocusTest, HeldButtonAtLocalEdgeAsksForTheDropZoneOnceAndNeverCrosses) {
  EXPECT_FALSE(a.button(kWmLButtonDown));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(a.move(3839, 500 + i));
  EXPECT_EQ(a.focus(), "");
  {
    base::MutexLock lk(a.app->mu);
    EXPECT_TRUE(a.app->zone.shown);
    EXPECT_TRUE(a.app->zone.local);
    EXPECT_EQ(a.app->zone.target, "B");
    EXPECT_EQ(a.app->zone.dir, Dir::Right);
    EXPECT_EQ(a.app->zone.showCount, 1);
  }
  // Releasing the button ends the drag; the next push crosses.
  EXPECT_FALSE(a.button(kWmLButtonUp));
  EXPECT_TRUE(a.move(3839, 540));
  EXPECT_EQ(a.focus(), "B");
}

TEST_F(FocusTest, HeldButtonAtRemoteEdgeSendsOneZoneRequestPerTargetAndDirection) {
  enterB();
  EXPECT_TRUE(a.button(kWmLButtonDown));
  // Against B's left edge (towards A) three times, then against its right edge (towards C).
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.step(-3000, 0));
  EXPECT_TRUE(a.step(6000, 0));
  EXPECT_TRUE(a.step(100, 0));
  wire.pump();
  EXPECT_EQ(a.focus(), "B");
  auto zones = wire.messages("A", "B", proto::msgZoneShow);
  ASSERT_EQ(zones.size(), 2u);
  auto z0 = proto::decodeDropZone(zones[0]), z1 = proto::decodeDropZone(zones[1]);
  ASSERT_TRUE(z0 && z1);
  EXPECT_EQ(z0->Target, "A");
  EXPECT_EQ(z0->Dir, Dir::Left);
  EXPECT_EQ(z0->X, -1920);
  EXPECT_EQ(z1->Target, "C");
  EXPECT_EQ(z1->Dir, Dir::Right);
  {
    base::MutexLock lk(b.app->mu);
    EXPECT_TRUE(b.app->zone.shown);
    EXPECT_FALSE(b.app->zone.local);
    EXPECT_EQ(b.app->zone.target, "C");
  }
  // Releasing the last button hides the zone on B.
  EXPECT_TRUE(a.button(kWmLButtonUp));
  wire.pump();
  auto t = wire.types("A", "B");
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[t.size() - 2], proto::msgButton);
  EXPECT_EQ(t.back(), proto::msgZoneHide);
  base::MutexLock lk(a.app->mu);
  EXPECT_EQ(a.app->control.zoneSent, "");
}

TEST_F(FocusTest, FocusedPeerGoneBringsTheCursorHomeWithoutMessages) {
  enterB();
  {
    base::MutexLock lk(a.app->mu);
    a.app->pcs.setPeer("B", nullptr);
  }
  size_t before = wire.log.size();
  EXPECT_TRUE(a.step(10, 0));
  wire.pump();
  EXPECT_EQ(a.focus(), "");
  EXPECT_EQ(wire.log.size(), before);
  EXPECT_EQ(a.plat.input.cursorMoves().back(), (std::pair<int32_t, int32_t>{960, 540}));
}

TEST_F(FocusTest, ForceLocalReleasesEverythingSentToThePeer) {
  enterB();
  EXPECT_TRUE(a.key(65, 30, false));
  EXPECT_TRUE(a.button(kWmRButtonDown));
  a.app->forceLocal();
  wire.pump();
  EXPECT_EQ(a.focus(), "");
  base::MutexLock lk(b.app->mu);
  EXPECT_TRUE(b.app->remote.keys.empty());
  EXPECT_TRUE(b.app->remote.buttons.empty());
}

}  // namespace
}  // namespace tarnlink::engine::testing
