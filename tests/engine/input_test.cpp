// Input capture: the hot keys, keys and buttons never left held, and events this program injected.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace tarnlink::engine::testing {
namespace {

constexpr uint32_t kLCtrl = 162, kLAlt = 164, kG = 71, kHome = 36, kA = 65;
constexpr uint32_t kCtrlScan = 29, kAltScan = 56, kGScan = 34, kHomeScan = 71, kAScan = 30;

// Keeps the notices it is given, in order.
class KeptNotices final : public Notifier {
 public:
  explicit KeptNotices(std::vector<std::pair<std::string, std::string>>& into) : into_(into) {}
  void notify(const std::string& title, const std::string& text) override { into_.emplace_back(title, text); }

 private:
  std::vector<std::pair<std::string, std::string>>& into_;
};

struct Scene {
  // Written by A's notification worker: declared first so that it outlives the nodes.
  std::vector<std::pair<std::string, std::string>> balloons;
  std::map<std::string, config::Pos> layout{{"A", {1, 1}}, {"B", {2, 1}}, {"C", {0, 1}}};
  Node a{"A", {{0, 0, 1920, 1080}}, layout};
  Node b{"B", {{0, 0, 1920, 1080}}, layout};
  Node c{"C", {{0, 0, 1920, 1080}}, layout};
  Wire wire;

  Scene() {
    wire.connect(a, b);
    wire.connect(a, c);
    wire.connect(b, c);
    a.app->notifier = std::make_unique<KeptNotices>(balloons);
  }
  void enterB() {
    ASSERT_TRUE(a.move(1919, 540));
    wire.pump();
    ASSERT_EQ(a.focus(), "B");
  }
  // Ctrl+Alt+G pressed and released on A; returns whether each of the six events was swallowed.
  std::vector<bool> ctrlAltG() {
    return {a.key(kLCtrl, kCtrlScan, false), a.key(kLAlt, kAltScan, false), a.key(kG, kGScan, false),
            a.key(kG, kGScan, true),         a.key(kLAlt, kAltScan, true),  a.key(kLCtrl, kCtrlScan, true)};
  }
  std::vector<uint16_t> keysSentToB() {
    std::vector<uint16_t> vks;
    for (auto& m : wire.messages("A", "B", proto::msgKey)) vks.push_back(proto::decodeKey(m)->VK);
    return vks;
  }
  bool gameLock() {
    base::MutexLock lk(a.app->mu);
    return a.app->control.gameLock;
  }
};

class InputTest : public ::testing::Test, public Scene {};

TEST_F(InputTest, GameLockWithFocusLocalFreezesTheCursorAndTheGNeverPasses) {
  EXPECT_EQ(ctrlAltG(), (std::vector<bool>{false, false, true, true, false, false}));
  EXPECT_TRUE(gameLock());
  EXPECT_FALSE(a.move(1919, 540));
  EXPECT_EQ(a.focus(), "");
  a.app->tasks.flush();
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0], (std::pair<std::string, std::string>{
                             "Game lock on", "The mouse stays on this PC. Press Ctrl+Alt+G to unlock."}));
  // Pressed again: off, and the edge leads to B once more.
  ctrlAltG();
  EXPECT_FALSE(gameLock());
  EXPECT_TRUE(a.move(1919, 540));
  EXPECT_EQ(a.focus(), "B");
  a.app->tasks.flush();
  ASSERT_EQ(balloons.size(), 2u);
  EXPECT_EQ(balloons[1].first, "Game lock off");
  base::MutexLock lk(a.app->mu);
  EXPECT_EQ(a.app->usage.GameLocks, 1);
}

// People let go of Ctrl and Alt before the G as often as after it, and keep G held long enough
// for it to repeat: the G's up never passes, and the lock flips once per press.
TEST_F(InputTest, GameLockGReleasedLastOrRepeatingStillNeverPasses) {
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "focus on B" : "focus local");
    if (remote) enterB();
    bool before = gameLock();
    EXPECT_EQ(a.key(kLCtrl, kCtrlScan, false), remote);
    EXPECT_EQ(a.key(kLAlt, kAltScan, false), remote);
    EXPECT_TRUE(a.key(kG, kGScan, false));
    EXPECT_TRUE(a.key(kG, kGScan, false));  // auto-repeat
    EXPECT_TRUE(a.key(kG, kGScan, false));
    EXPECT_EQ(a.key(kLAlt, kAltScan, true), remote);
    EXPECT_EQ(a.key(kLCtrl, kCtrlScan, true), remote);
    EXPECT_TRUE(a.key(kG, kGScan, true));
    EXPECT_NE(gameLock(), before);
    // The next G is an ordinary key again.
    EXPECT_EQ(a.key(kG, kGScan, false), remote);
    EXPECT_EQ(a.key(kG, kGScan, true), remote);
    wire.pump();
    for (uint16_t vk : keysSentToB()) EXPECT_TRUE(vk != kG || remote) << "a hot-key G reached B";
    if (remote) {
      EXPECT_EQ(keysSentToB(), (std::vector<uint16_t>{kLCtrl, kLAlt, kLAlt, kLCtrl, kG, kG}));
    }
    ctrlAltG();  // lock off again for the next round
    a.app->tasks.flush();  // the balloons of this round are written before the next
  }
}

TEST_F(InputTest, GameLockWithFocusRemoteFreezesTheVirtualCursor) {
  enterB();
  EXPECT_EQ(ctrlAltG(), (std::vector<bool>{true, true, true, true, true, true}));
  wire.pump();
  EXPECT_TRUE(gameLock());
  // B saw Ctrl and Alt go down and up, never the G.
  EXPECT_EQ(keysSentToB(), (std::vector<uint16_t>{kLCtrl, kLAlt, kLAlt, kLCtrl}));
  {
    base::MutexLock lk(b.app->mu);
    EXPECT_TRUE(b.app->remote.keys.empty());
  }
  // Pushing hard against B's left edge, towards A, keeps the focus on B.
  EXPECT_TRUE(a.step(-5000, 0));
  EXPECT_TRUE(a.step(-10, 0));
  wire.pump();
  EXPECT_EQ(a.focus(), "B");
  EXPECT_EQ(proto::decodePoint(wire.messages("A", "B", proto::msgMove).back())->X, 0);
  a.app->tasks.flush();
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].second, "The mouse stays on B. Press Ctrl+Alt+G to unlock.");
}

TEST_F(InputTest, CtrlAltHomeBringsTheCursorHomeAndReleasesCtrlAndAltOnThePeer) {
  enterB();
  EXPECT_TRUE(a.step(300, 100));
  EXPECT_TRUE(a.key(kLCtrl, kCtrlScan, false));
  EXPECT_TRUE(a.key(kLAlt, kAltScan, false));
  EXPECT_TRUE(a.key(kHome, kHomeScan, false, true));
  wire.pump();
  EXPECT_EQ(a.focus(), "");
  EXPECT_EQ(a.plat.input.cursorMoves().back(), (std::pair<int32_t, int32_t>{960, 540}));
  auto t = wire.types("A", "B");
  EXPECT_EQ(t.back(), proto::msgLeave);
  {
    base::MutexLock lk(b.app->mu);
    EXPECT_TRUE(b.app->remote.keys.empty());
  }
  // The last two injections on B are the ups of Ctrl and Alt, in either order.
  auto inj = b.plat.input.injected();
  ASSERT_GE(inj.size(), 2u);
  std::set<uint16_t> ups;
  for (size_t i = inj.size() - 2; i < inj.size(); ++i) {
    EXPECT_EQ(inj[i].kind, platform::InputRecord::Kind::Keyboard);
    EXPECT_EQ(inj[i].flags & 2, 2u);
    ups.insert(inj[i].vk);
  }
  EXPECT_EQ(ups, (std::set<uint16_t>{kLCtrl, kLAlt}));
  // The releases of the physical keys now belong to this PC.
  EXPECT_FALSE(a.key(kHome, kHomeScan, true, true));
  EXPECT_FALSE(a.key(kLAlt, kAltScan, true));
  EXPECT_FALSE(a.key(kLCtrl, kCtrlScan, true));
}

TEST_F(InputTest, CtrlAltHomeWithFocusLocalReachesTheLocalSystem) {
  EXPECT_FALSE(a.key(kLCtrl, kCtrlScan, false));
  EXPECT_FALSE(a.key(kLAlt, kAltScan, false));
  EXPECT_FALSE(a.key(kHome, kHomeScan, false, true));
  EXPECT_TRUE(a.plat.input.cursorMoves().empty());
}

// Everything held on B when control ends, whichever way it ends, is released on B.
TEST_F(InputTest, NothingStaysHeldOnTheControlledPc) {
  struct Case {
    const char* name;
    bool buttons;  // a held button stops the edge crossing, so that case holds a key only
    std::function<void(Scene&)> end;
  };
  std::vector<Case> cases = {
      {"focus leaves through the edge", false, [](Scene& t) { t.a.step(-5000, 0); }},
      {"Ctrl+Alt+Home", true, [](Scene& t) {
         t.a.key(kLCtrl, kCtrlScan, false);
         t.a.key(kLAlt, kAltScan, false);
         t.a.key(kHome, kHomeScan, false, true);
       }},
      {"forced home", true, [](Scene& t) { t.a.app->forceLocal(); }},
      // The connection layer releases a lost controller's input on the controlled side.
      {"controller disconnects", true, [](Scene& t) { t.b.app->releaseInjected(); }},
      {"a third PC takes control of the controller", true,
       [](Scene& t) { t.a.app->handleMessage(t.wire.peerOf(t.a, "C"), proto::buildEnter(5, 5)); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene t;
    t.enterB();
    EXPECT_TRUE(t.a.key(kA, kAScan, false));
    if (c.buttons) {
      EXPECT_TRUE(t.a.button(kWmLButtonDown));
      EXPECT_TRUE(t.a.button(kWmXButtonDown, 2u << 16));
    }
    t.wire.pump();
    {
      base::MutexLock lk(t.b.app->mu);
      EXPECT_EQ(t.b.app->remote.keys.size(), 1u);
      EXPECT_EQ(t.b.app->remote.buttons.size(), c.buttons ? 2u : 0u);
    }
    t.b.plat.input.clearInjected();
    c.end(t);
    t.wire.pump();
    base::MutexLock lk(t.b.app->mu);
    EXPECT_TRUE(t.b.app->remote.keys.empty());
    EXPECT_TRUE(t.b.app->remote.buttons.empty());
    // What B injected: the up of A (scan code kept) and the ups of left and second extra button.
    std::vector<platform::InputRecord> want = {keyRecord(kA, kAScan, 2)};
    if (c.buttons) want.insert(want.end(), {*buttonRecord(1, false), *buttonRecord(5, false)});
    auto got = t.b.plat.input.injected();
    for (auto& w : want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w.vk << " " << w.flags;
  }
}

TEST_F(InputTest, KeyPressedBeforeTheSwitchIsReleasedLocally) {
  EXPECT_FALSE(a.key(kA, kAScan, false));
  EXPECT_FALSE(a.button(kWmRButtonDown));
  EXPECT_FALSE(a.button(kWmRButtonUp));
  enterB();
  EXPECT_FALSE(a.key(kA, kAScan, true));
  EXPECT_FALSE(a.button(kWmMButtonUp));
  wire.pump();
  EXPECT_TRUE(wire.messages("A", "B", proto::msgKey).empty());
  EXPECT_TRUE(wire.messages("A", "B", proto::msgButton).empty());
}

// Windows repeats the down of a held key; a key that went down on this PC keeps its repeats and
// its up here, or it would stay held on this PC and type on the peer.
TEST_F(InputTest, RepeatsOfAKeyHeldBeforeTheSwitchStayLocal) {
  EXPECT_FALSE(a.key(kLCtrl, kCtrlScan, false));
  enterB();
  EXPECT_FALSE(a.key(kLCtrl, kCtrlScan, false));  // auto-repeat while B has the focus
  EXPECT_FALSE(a.key(kLCtrl, kCtrlScan, true));
  // A key pressed while B has the focus still goes to B, repeats and all.
  EXPECT_TRUE(a.key(kA, kAScan, false));
  EXPECT_TRUE(a.key(kA, kAScan, false));
  EXPECT_TRUE(a.key(kA, kAScan, true));
  wire.pump();
  EXPECT_EQ(keysSentToB(), (std::vector<uint16_t>{kA, kA, kA}));
}

TEST_F(InputTest, InjectedEventsAreNeverCapturedOrCounted) {
  const uint64_t marker = kInjectMarker;
  auto& in = a.plat.input;
  EXPECT_FALSE(in.feedMouse(kWmLButtonDown, {100, 100, 0, marker}));
  EXPECT_FALSE(in.feedMouse(kWmMouseMove, {1919, 540, 0, marker}));
  EXPECT_EQ(a.focus(), "");
  for (uint32_t vk : {kLCtrl, kLAlt, kG}) EXPECT_FALSE(in.feedKey({vk, 0, 0, marker}));
  EXPECT_FALSE(gameLock());
  {
    base::MutexLock lk(a.app->mu);
    EXPECT_EQ(a.app->control.btnDown, 0);
    EXPECT_TRUE(a.app->control.physDown.empty());
  }
  // While B has the focus, injected input on A is still A's own.
  enterB();
  EXPECT_FALSE(in.feedMouse(kWmMouseMove, {0, 0, 0, marker}));
  EXPECT_FALSE(in.feedKey({kA, kAScan, 0, marker}));
  EXPECT_FALSE(in.feedMouse(kWmMouseWheel, {0, 0, 120u << 16, marker}));
  wire.pump();
  EXPECT_EQ(wire.types("A", "B"), (std::vector<uint8_t>{proto::msgEnter}));
}

TEST_F(InputTest, WheelNotchesGoToThePeerWithTheirSign) {
  EXPECT_FALSE(a.button(kWmMouseWheel, uint32_t(uint16_t(int16_t(-120))) << 16));
  enterB();
  EXPECT_TRUE(a.button(kWmMouseWheel, uint32_t(uint16_t(int16_t(-120))) << 16));
  EXPECT_TRUE(a.button(kWmMouseHWheel, 240u << 16));
  wire.pump();
  auto w = wire.messages("A", "B", proto::msgWheel);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], bytes({0x07, 0xFF, 0xFF, 0xFF, 0x88, 0x00}));
  EXPECT_EQ(w[1], bytes({0x07, 0x00, 0x00, 0x00, 0xF0, 0x01}));
  auto inj = b.plat.input.injected();
  ASSERT_GE(inj.size(), 2u);
  EXPECT_EQ(inj[inj.size() - 2], wheelRecord(-120, false));
  EXPECT_EQ(inj.back().mouseData, 240u);
  EXPECT_EQ(inj.back().flags, 0x1000u);
}

TEST_F(InputTest, FaultInsideTheHandlerPassesTheEvent) {
  struct Throwing : platform::HookSink {
    bool onMouse(uint32_t, const platform::MouseHookEvent&) override { throw std::runtime_error("boom"); }
    bool onKey(const platform::KeyHookEvent&) override { throw std::runtime_error("boom"); }
  } sink;
  platform::headless::HeadlessPlatform p;
  ASSERT_TRUE(p.input.installHooks(sink).has_value());
  EXPECT_FALSE(p.input.feedMouse(kWmMouseMove, {1, 1, 0, 0}));
  EXPECT_FALSE(p.input.feedKey({kA, kAScan, 0, 0}));
  EXPECT_TRUE(p.input.hooksInstalled());
}

}  // namespace
}  // namespace tarnlink::engine::testing
