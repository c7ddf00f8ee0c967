// Remote input: the records injected for a controller and the bookkeeping that releases them.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace tarnlink::engine::testing {
namespace {

using platform::InputRecord;
using Kind = InputRecord::Kind;

// Expected mouse record built field by field. It leaves extraInfo as InputRecord sets it up, so
// the marker gets its own check where it matters.
InputRecord mouse(int32_t dx, int32_t dy, uint32_t data, uint32_t flags) {
  InputRecord r;
  r.kind = Kind::Mouse;
  r.dx = dx;
  r.dy = dy;
  r.mouseData = data;
  r.flags = flags;
  return r;
}

// A pixel maps to 0..65535 by its distance from the desk's left or top edge times 65535, divided
// by the size less one, fraction dropped. For x = 0 that is 1920 * 65535 / 3839 = 32776; for y =
// 540 it is 540 * 65535 / 1079 = 32797. Dividing by the size less one puts the last pixel exactly
// on 65535.
TEST(InjectionRecords, AbsoluteMovesCoverTheVirtualDesk) {
  // A virtual screen from -1920 to 1919 by 0 to 1079.
  const platform::ScreenMetrics m{-1920, 0, 3840, 1080, 1920, 1080};
  struct Case {
    int32_t x, y, dx, dy;
  } cases[] = {
      {-1920, 0, 0, 0},
      {1919, 1079, 65535, 65535},
      {0, 540, 32776, 32797},
      {-2500, 0, 0, 0},       // left of the desk: its edge
      {2500, 1079, 75453, 65535},  // right of it: no upper clamp, the system clamps
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    auto r = moveRecord(c.x, c.y, m);
    ASSERT_TRUE(r);
    // 0xC001 joins the Windows flags for move (0x0001), virtual desk (0x4000) and absolute
    // (0x8000). Without the virtual desk flag the system would scale the coordinates to the
    // primary monitor alone.
    EXPECT_EQ(*r, mouse(c.dx, c.dy, 0, 0xC001));
    EXPECT_EQ(r->extraInfo, kInjectMarker);
  }
  // A width of 1 would make the divisor zero, and a height of 0 leaves no desk to map onto, so
  // both yield no record.
  EXPECT_FALSE(moveRecord(0, 0, {0, 0, 1, 1080, 1, 1080}));
  EXPECT_FALSE(moveRecord(0, 0, {0, 0, 1920, 0, 1920, 0}));
}

TEST(InjectionRecords, ButtonsWheelsAndKeys) {
  // Buttons 4 and 5 share the flags 0x80 and 0x100; only the data, 1 or 2, tells them apart.
  struct Case {
    uint8_t button;
    bool down;
    uint32_t flags, data;
  } cases[] = {{1, true, 0x2, 0},    {1, false, 0x4, 0},   {2, true, 0x8, 0},   {2, false, 0x10, 0},
               {3, true, 0x20, 0},   {3, false, 0x40, 0},  {4, true, 0x80, 1},  {4, false, 0x100, 1},
               {5, true, 0x80, 2},   {5, false, 0x100, 2}};
  for (auto& c : cases) {
    SCOPED_TRACE(int(c.button));
    EXPECT_EQ(buttonRecord(c.button, c.down), mouse(0, 0, c.data, c.flags));
  }
  // Numbers just outside 1 to 5 give an empty result, so callers must test it before
  // dereferencing.
  EXPECT_FALSE(buttonRecord(0, true));
  EXPECT_FALSE(buttonRecord(6, true));

  // The signed turn travels in an unsigned field: -120 wraps to 0xFFFFFF88. The axis is chosen by
  // the flag, 0x800 for vertical and 0x1000 for horizontal.
  EXPECT_EQ(wheelRecord(-120, false), mouse(0, 0, 0xFFFFFF88u, 0x800));
  EXPECT_EQ(wheelRecord(120, true), mouse(0, 0, 120, 0x1000));

  InputRecord k = keyRecord(163, 29, 0xFF);  // only the extended and up bits are kept
  EXPECT_EQ(k.kind, Kind::Keyboard);
  EXPECT_EQ(k.vk, 163);
  EXPECT_EQ(k.scan, 29);
  // 0xFF masked down to extended (1) plus up (2) leaves 3.
  EXPECT_EQ(k.flags, 3u);
  EXPECT_EQ(k.extraInfo, kInjectMarker);
}

class RemoteTest : public ::testing::Test {
 protected:
  std::map<std::string, config::Pos> layout{{"A", {1, 1}}, {"B", {2, 1}}};
  Node a{"A", {{0, 0, 1920, 1080}}, layout};
  Node b{"B", {{0, 0, 1920, 1080}, {-1920, 0, 0, 1080}}, layout};
  Wire wire;
  void SetUp() override { wire.connect(a, b); }
  // Calls the handler directly, past the queues and the wire's log, and without a batch, so a test
  // can look at the injected records right after each call.
  void toB(const proto::Message& m) { b.app->handleMessage(wire.peerOf(b, "A"), m); }
};

// The reader hands the frames of one read to handleMessage with one batch and injects it in one
// call: runs of moves collapse to their last; buttons, wheel turns and keys all stay, in order; a
// message that acts beyond injection (here the drop-zone request) first injects what came before.
TEST_F(RemoteTest, OneReadInjectsInOneCallWithMovesCollapsed) {
  // Makes A the controller before the table runs. The cases share this one engine, so each has to
  // release what it presses.
  toB(proto::buildEnter(10, 10));
  auto m = b.plat.display.metrics();
  auto mv = [&](int32_t x) { return *moveRecord(x, 5, m); };
  using Msgs = std::vector<proto::Message>;
  auto mvMsg = [](int32_t x) { return proto::buildMove(x, 5); };
  struct Case {
    const char* what;
    Msgs in;
    std::vector<InputRecord> want;
    // Number of records in each inject call, in order: {4} is one call with four records, {1, 1}
    // two calls with one each.
    std::vector<size_t> calls;
  } cases[] = {
      {"a run of moves", {mvMsg(1), mvMsg(2), mvMsg(3)}, {mv(3)}, {1}},
      {"a button between moves",
       {mvMsg(1), mvMsg(2), proto::buildButton(1, true), mvMsg(3), mvMsg(4), proto::buildButton(1, false)},
       {mv(2), *buttonRecord(1, true), mv(4), *buttonRecord(1, false)},
       {4}},
      {"repeated keys and wheel turns stay",
       {proto::buildKey(65, 30, 0), proto::buildKey(65, 30, 0), proto::buildWheel(120, false),
        proto::buildWheel(120, false), proto::buildKey(65, 30, 2)},
       {keyRecord(65, 30, 0), keyRecord(65, 30, 0), wheelRecord(120, false), wheelRecord(120, false),
        keyRecord(65, 30, 2)},
       {5}},
      {"a ping does not break a run", {mvMsg(1), proto::buildPing(), mvMsg(2)}, {mv(2)}, {1}},
      {"the leave releases after what came first",
       {proto::buildKey(66, 48, 0), mvMsg(7), proto::buildLeave()},
       {keyRecord(66, 48, 0), mv(7), keyRecord(66, 48, 2)},
       {3}},
      {"a zone request injects what came before",
       {mvMsg(1), mvMsg(2), proto::buildZoneShow(proto::DropZone{geom::Dir::Right, "A", 0, 0}), mvMsg(3)},
       {mv(2), mv(3)},
       {1, 1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Also empties the list of call sizes, so each case counts from zero.
    b.plat.input.clearInjected();
    InputBatch batch;
    // The batch lives across all messages of a case, which is what lets a later move replace the
    // one before it. In the zone case this call already injects move 2, and move 3 waits for the
    // flush below.
    for (const auto& msg : c.in) b.app->handleMessage(wire.peerOf(b, "A"), msg, batch);
    b.app->flushInput(batch);
    EXPECT_EQ(b.plat.input.injected(), c.want);
    EXPECT_EQ(b.plat.input.injectCalls(), c.calls);
    EXPECT_TRUE(batch.empty());
  }
}

// A leave message names no keys, so the scan code 30 in the release can only come from what B
// noted at the key down.
TEST_F(RemoteTest, KeyDownThenLeaveInjectsTheUpWithTheSameScanCode) {
  toB(proto::buildEnter(10, 10));
  toB(proto::buildKey(65, 30, 0));
  // Drops the records of the enter and the key down, leaving just what the leave injects.
  b.plat.input.clearInjected();
  toB(proto::buildLeave());
  EXPECT_EQ(b.plat.input.injected(), std::vector<InputRecord>{keyRecord(65, 30, 2)});
  base::MutexLock lk(b.app->mu);
  EXPECT_EQ(b.app->remote.controlledBy, "");
}

// Numbers are big-endian: 0x00000780 is 1920 and 0xFFFFFF9C is -100; in the key message 0x00A3 is
// key 163, 0x001D scan code 29, and the final 3 means extended and up. No enter comes first, and
// the ups have no matching down, yet they are injected all the same.
TEST_F(RemoteTest, WorkedMessagesDriveTheInjection) {
  toB(bytes({0x05, 0x00, 0x00, 0x07, 0x80, 0xFF, 0xFF, 0xFF, 0x9C}));  // move to (1920, -100)
  toB(bytes({0x08, 0x00, 0xA3, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x03}));  // right Ctrl up
  toB(bytes({0x06, 0x01}));                                            // too short: ignored
  toB(bytes({0x06, 0x01, 0x02}));                                      // down byte 2 means up
  toB(bytes({0x07, 0xFF, 0xFF, 0xFF, 0x88, 0x00}));                    // one notch towards the user
  for (int t : {10, 14, 20}) toB(bytes({t, 0, 0, 0, 0, 0, 0, 0, 0}));  // nothing
  auto m = b.plat.display.metrics();
  EXPECT_EQ(b.plat.input.injected(), (std::vector<InputRecord>{*moveRecord(1920, -100, m), keyRecord(163, 29, 3),
                                                               *buttonRecord(1, false), wheelRecord(-120, false)}));
}

// Bookkeeping and injection are separate: the button is noted as held although buttonRecord has no
// record for 6. The release must likewise skip the missing record and still clear the entry.
TEST_F(RemoteTest, ButtonSixIsRecordedButInjectsNothing) {
  toB(proto::buildButton(6, true));
  EXPECT_TRUE(b.plat.input.injected().empty());
  {
    base::MutexLock lk(b.app->mu);
    EXPECT_TRUE(b.app->remote.buttons.contains(6));
  }
  b.app->releaseInjected();
  EXPECT_TRUE(b.plat.input.injected().empty());
  base::MutexLock lk(b.app->mu);
  EXPECT_TRUE(b.app->remote.buttons.empty());
}

// Z was never wired to B and holds nothing itself. Its leave still releases the button A pressed,
// but controlledBy is cleared only when the leave comes from the controller.
TEST_F(RemoteTest, LeaveFromAnotherPeerReleasesButKeepsTheController) {
  toB(proto::buildEnter(10, 10));
  toB(proto::buildButton(1, true));
  auto other = std::make_shared<Peer>("Z");
  b.plat.input.clearInjected();
  b.app->handleMessage(other, proto::buildLeave());
  EXPECT_EQ(b.plat.input.injected(), std::vector<InputRecord>{*buttonRecord(1, false)});
  base::MutexLock lk(b.app->mu);
  EXPECT_EQ(b.app->remote.controlledBy, "A");
}

TEST_F(RemoteTest, EnterRestoresTheCursorAndScreenUpdatesNeedASize) {
  toB(proto::buildEnter(-1920, 0));
  // False asks for the cursor to be shown, true for it to be hidden. Reading the requests also
  // empties their queue.
  EXPECT_EQ(b.cursorRequests(), std::vector<bool>{false});
  EXPECT_EQ(b.plat.input.cursor(), (std::pair<int32_t, int32_t>{-1920, 0}));

  auto peerA = wire.peerOf(b, "A");
  proto::Screen before;
  {
    // Screen is read under the engine's mutex and copied, so the comparison below uses the value
    // from before the message.
    base::MutexLock lk(b.app->mu);
    before = peerA->Screen;
  }
  // A width of 0 makes the whole update void, even though the height is valid; the peer keeps the
  // screen it got when the nodes were connected.
  toB(proto::buildScreen(proto::Screen{0, 0, 0, 1080, {}}));
  {
    base::MutexLock lk(b.app->mu);
    EXPECT_EQ(peerA->Screen, before);
  }
  proto::Screen bigger{0, 0, 2560, 1440, {{0, 0, 2560, 1440}}};
  toB(proto::buildScreen(bigger));
  base::MutexLock lk(b.app->mu);
  EXPECT_EQ(peerA->Screen, bigger);
}

// The handler only fills pendingDrop. The sender's name becomes From, and the target sent as "a"
// is stored as "A".
TEST_F(RemoteTest, DropFromAPeerIsRecordedForTheUiThread) {
  b.app->handleMessage(wire.peerOf(b, "A"), proto::buildDrop(proto::DropZone{geom::Dir::Left, "a", 1, 2}));
  base::MutexLock lk(b.app->mu);
  EXPECT_EQ(b.app->pendingDrop.From, "A");
  EXPECT_EQ(b.app->pendingDrop.Target, "A");
  EXPECT_EQ(b.app->pendingDrop.Dir, geom::Dir::Left);
}

}  // namespace
}  // namespace tarnlink::engine::testing
