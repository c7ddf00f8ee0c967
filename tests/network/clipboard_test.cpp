#include <gtest/gtest.h>

#include "engine/clipboard.hpp"
#include "network/netnode.hpp"

namespace tarnlink::engine::nettest {
namespace {

// What `to` holds as `from`'s screen.
proto::Screen screenOf(NetNode& to, const std::shared_ptr<Peer>& from) {
  base::MutexLock lk(to.app->mu);
  return from->Screen;
}

// Waits until `to` has handled every message `from` sent it before: a marker behind them, a screen
// of a width `from` does not have, arrives in order behind them; `from`'s real screen is then put
// back.
bool arrived(NetNode& from, NetNode& to) {
  auto out = from.peer(to.spec.name), in = to.peer(from.spec.name);
  if (!out || !in) return false;
  proto::Screen real = screenOf(to, in), marker = real;
  marker.Width = real.Width + 1;
  out->send(proto::buildScreen(marker));
  const bool seen = waitUntil([&] { return screenOf(to, in) == marker; }, 10s);
  out->send(proto::buildScreen(real));
  return waitUntil([&] { return screenOf(to, in) == real; }, 10s) && seen;
}

// A controls B over a real connection; the clipboard follows the focus.
class ClipboardShare : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().reset();
    port = sharedPort({"127.0.0.2", "127.0.0.3"});
    a = std::make_unique<NetNode>(NodeSpec{"A", "127.0.0.2", {"A", "B"}, {{"B", "127.0.0.3"}}}, port);
    b = std::make_unique<NetNode>(NodeSpec{"B", "127.0.0.3", {"A", "B"}, {{"A", "127.0.0.2"}}}, port);
    ASSERT_TRUE(waitUntil([&] { return a->connected("B") && b->connected("A"); }));
  }
  void enterB() {
    base::MutexLock lk(a->app->mu);
    a->app->enterRemote("B", geom::Dir::Right, 0.5);
  }
  void leaveB() {
    base::MutexLock lk(a->app->mu);
    a->app->leaveRemote();
    a->app->returnLocal(geom::Dir::Left, 0.5);
  }
  int64_t syncs(NetNode& n) {
    base::MutexLock lk(n.app->mu);
    return n.app->usage.ClipSyncs;
  }
  // Waits until both engines have nothing left to do for the clipboard: their task queues ran and
  // the messages between them arrived (a marker through each sender behind them), twice over, as
  // a message may be answered.
  void settle() {
    for (int i = 0; i < 2; ++i) {
      a->app->tasks.flush();
      b->app->tasks.flush();
      ASSERT_TRUE(arrived(*a, *b));
      ASSERT_TRUE(arrived(*b, *a));
    }
    a->app->tasks.flush();
    b->app->tasks.flush();
  }

  uint16_t port = 0;
  std::unique_ptr<NetNode> a, b;
};

TEST_F(ClipboardShare, FollowsTheFocus) {
  a->plat.clipboard.copy("copied on A");
  enterB();
  ASSERT_TRUE(waitUntil([&] { return b->plat.clipboard.text() == "copied on A"; }, 10s));
  EXPECT_EQ(syncs(*a), 1);
  {
    base::MutexLock lk(b->app->mu);
    EXPECT_EQ(b->app->clipSeq, b->plat.clipboard.sequenceNumber());
  }

  // Back to A without a new copy on B: nothing comes back.
  a->plat.clipboard.copy("newer on A");
  leaveB();
  settle();
  EXPECT_EQ(a->plat.clipboard.text(), "newer on A");
  EXPECT_EQ(syncs(*b), 0);

  // Into B again: A's newer text goes; B copies and the focus leaves: B's text comes back.
  enterB();
  ASSERT_TRUE(waitUntil([&] { return b->plat.clipboard.text() == "newer on A"; }, 10s));
  b->plat.clipboard.copy("copied on B");
  leaveB();
  ASSERT_TRUE(waitUntil([&] { return a->plat.clipboard.text() == "copied on B"; }, 10s));
  EXPECT_EQ(syncs(*b), 1);

  // Into B once more without a copy anywhere: A's clipboard holds what it received, so nothing
  // goes out.
  int writesOnB = b->plat.clipboard.writes();
  enterB();
  settle();
  EXPECT_EQ(b->plat.clipboard.writes(), writesOnB);
  EXPECT_EQ(syncs(*a), 2);
}

TEST_F(ClipboardShare, SizeLimit) {
  struct Case {
    size_t size;
    bool sent;
  } cases[] = {{1'048'575, true}, {1'048'576, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, 'x');
    text.front() = char('a' + (c.size & 7));
    int before = b->plat.clipboard.writes();
    a->plat.clipboard.copy(text);
    enterB();
    if (c.sent) {
      ASSERT_TRUE(waitUntil([&] { return b->plat.clipboard.text() == text; }, 20s));
    } else {
      settle();
      EXPECT_EQ(b->plat.clipboard.writes(), before);
    }
    leaveB();
    settle();
  }
  // The sequence number of the text too long to send was still recorded.
  base::MutexLock lk(a->app->mu);
  EXPECT_EQ(a->app->clipSeq, a->plat.clipboard.sequenceNumber());
}

TEST_F(ClipboardShare, NotSentOrWritten) {
  // Something that is not text: nothing is sent, the number is recorded.
  a->plat.clipboard.copy(std::nullopt);
  enterB();
  settle();
  EXPECT_EQ(syncs(*a), 0);
  {
    base::MutexLock lk(a->app->mu);
    EXPECT_EQ(a->app->clipSeq, a->plat.clipboard.sequenceNumber());
  }
  // A received text with a zero character leaves the clipboard untouched.
  b->plat.clipboard.copy("kept");
  uint32_t seq = b->plat.clipboard.sequenceNumber();
  a->peer("B")->send(proto::buildClipboard(std::string("bad\0text", 8)));
  a->peer("B")->send(proto::buildPing());
  settle();
  EXPECT_EQ(b->plat.clipboard.text(), "kept");
  EXPECT_EQ(b->plat.clipboard.sequenceNumber(), seq);
  // A clipboard kept open by another program: no push, and the number still recorded.
  leaveB();
  settle();
  a->plat.clipboard.copy("locked away");
  a->plat.clipboard.setLocked(true);
  enterB();
  settle();
  EXPECT_NE(b->plat.clipboard.text(), "locked away");
  base::MutexLock lk(a->app->mu);
  EXPECT_EQ(a->app->clipSeq, a->plat.clipboard.sequenceNumber());
}

TEST(ClipboardOff, NothingPushedNorWritten) {
  logger().reset();
  uint16_t port = sharedPort({"127.0.0.2", "127.0.0.3"});
  NodeSpec sa{"A", "127.0.0.2", {"A", "B"}, {{"B", "127.0.0.3"}}};
  NodeSpec sb{"B", "127.0.0.3", {"A", "B"}, {{"A", "127.0.0.2"}}};
  sa.clipboardSync = sb.clipboardSync = false;
  NetNode a(sa, port), b(sb, port);
  ASSERT_TRUE(waitUntil([&] { return a.connected("B") && b.connected("A"); }));
  a.plat.clipboard.copy("private");
  {
    base::MutexLock lk(a.app->mu);
    a.app->enterRemote("B", geom::Dir::Right, 0.5);
  }
  a.peer("B")->send(proto::buildClipboard("pushed anyway"));
  a.app->tasks.flush();
  ASSERT_TRUE(arrived(a, b));
  b.app->tasks.flush();
  EXPECT_EQ(b.plat.clipboard.writes(), 0);
  base::MutexLock lk(a.app->mu);
  EXPECT_EQ(a.app->usage.ClipSyncs, 0);
}

}  // namespace
}  // namespace tarnlink::engine::nettest
