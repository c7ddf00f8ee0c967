// The clipboard work of the engine: a received text is checked on receipt and waits on a lane of
// its own, where at most the newest text of each peer waits.
#include "engine/clipboard.hpp"

#include <future>

#include "harness.hpp"

namespace tarnlink::engine::testing {
namespace {

using namespace std::chrono_literals;

struct ClipboardNode : Node {
  ClipboardNode() : Node("B", {{0, 0, 1920, 1080}}, {{"B", {1, 1}}}) {
    app->cfg.ClipboardSync = true;
    installClipboardSharing(*app);
  }
  void receive(const std::shared_ptr<Peer>& from, const std::string& text) {
    app->handleMessage(from, proto::buildClipboard(text));
  }
};

TEST(ClipboardWork, ATextOverTheLimitIsRefusedOnReceipt) {
  ClipboardNode b;
  auto a = std::make_shared<Peer>("A");
  struct Case {
    size_t size;
    bool written;
  } cases[] = {{1'048'575, true}, {1'048'576, false}, {4 * 1'048'576 - 16, false}};
  for (const Case& c : cases) {
    const int before = b.plat.clipboard.writes();
    b.receive(a, std::string(c.size, char('a' + c.size % 7)));
    b.app->tasks.flush();
    EXPECT_EQ(b.plat.clipboard.writes() - before, c.written ? 1 : 0) << c.size;
    if (c.written) {
      EXPECT_EQ(b.plat.clipboard.text()->size(), c.size);
    }
  }
}

TEST(ClipboardWork, AHangingClipboardHoldsUpNothingElseAndOnlyTheNewestTextOfAPeerWaits) {
  ClipboardNode b;
  auto a = std::make_shared<Peer>("A"), c = std::make_shared<Peer>("C");
  b.plat.clipboard.hold();
  b.receive(a, "first");
  ASSERT_TRUE(b.plat.clipboard.waitHeld(30s));  // the write of "first" waits for the clipboard
  for (const char* t : {"second", "third", "newest from A"}) b.receive(a, t);
  // The other background work goes on meanwhile.
  std::promise<void> ran;
  b.app->tasks.later([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  b.plat.clipboard.release();
  b.app->tasks.flush();
  EXPECT_EQ(b.plat.clipboard.writes(), 2);
  EXPECT_EQ(b.plat.clipboard.text(), "newest from A");

  // Each peer's newest text waits on its own: C's is not dropped for A's.
  b.plat.clipboard.hold();
  b.receive(a, "a1");
  ASSERT_TRUE(b.plat.clipboard.waitHeld(30s));
  b.receive(c, "from C");
  b.receive(a, "a2");
  b.plat.clipboard.release();
  b.app->tasks.flush();
  EXPECT_EQ(b.plat.clipboard.writes(), 5);
  EXPECT_EQ(b.plat.clipboard.text(), "a2");
}

}  // namespace
}  // namespace tarnlink::engine::testing
