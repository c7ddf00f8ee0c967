// Files dropped on the drop zone travel over a real loopback connection, as one transfer, and
// the focus follows them.
#include <gtest/gtest.h>

#include "engine/dropzone.hpp"
#include "harness.hpp"

namespace tarnlink::engine::testing {
namespace {

TEST(DropZoneSend, ThreeDroppedFilesAreOneTransferAndTheFocusMovesToTheTarget) {
  Pair p;
  TempDir src;
  std::vector<std::string> paths;
  for (std::string n : {"one.txt", "two.txt", "three.bin"}) {
    writeFile(src.path() / n, "content of " + n);
    paths.push_back((src.path() / n).string());
  }
  {
    base::MutexLock lk(p.a.app->mu);
    p.a.app->pcs.peer("BETA")->Screen = proto::Screen{0, 0, 1920, 1080, {{0, 0, 1920, 1080}}};
  }
  createDropZoneWindow(*p.a.app);
  {
    // A drag held at the right edge: the local zone names BETA.
    base::MutexLock lk(p.a.app->mu);
    p.a.app->requestZone(geom::Dir::Right, "BETA", 1919, 300, true, 0.25);
  }
  uiShowZone(*p.a.app);
  ASSERT_TRUE(p.a.plat.zone.view().visible);
  ASSERT_EQ(p.a.plat.zone.view().text, "Drop to send to BETA");

  ASSERT_TRUE(p.a.plat.zone.drop(paths));
  EXPECT_FALSE(p.a.plat.zone.view().visible);
  {
    // As if the pointer had crossed: BETA has the focus, entered at the zone's fraction.
    base::MutexLock lk(p.a.app->mu);
    EXPECT_EQ(p.a.app->control.focus, "BETA");
    EXPECT_EQ(p.a.app->control.vy, p.a.app->pcs.peer("BETA")->desk().Entry(geom::Dir::Right, 0.25).Y);
  }
  Transfer t;
  waitUntil(
      [&] {
        t = peekNewest(p.b);
        return t.State == "done" || t.State == "failed";
      },
      std::chrono::seconds(30), std::chrono::milliseconds(5));
  EXPECT_EQ(t.State, "done") << t.Error;
  EXPECT_EQ(t.Files, 3);
  EXPECT_EQ(p.b.app->transfers.transferViews().size(), 1u) << "one transfer for the three files";
  EXPECT_EQ(tree(p.b.received()), (std::vector<std::string>{"one.txt", "three.bin", "two.txt"}));
  EXPECT_EQ(readFile(p.b.received() / "three.bin"), "content of three.bin");
}

}  // namespace
}  // namespace tarnlink::engine::testing

namespace tarnlink::engine::testing {
namespace {

// A controls the sender: A's msgZoneShow opens the sender's zone naming the receiver; the drop
// sends the files straight to the receiver over loopback and reports the drop to A.
TEST(DropZoneSend, ADropOnAZoneAControllerAskedForGoesToItsTargetAndIsReportedBack) {
  Pair p;  // ALPHA sends to BETA
  auto controller = std::make_shared<Peer>("CTRL");
  controller->Screen = proto::Screen{0, 0, 1920, 1080, {{0, 0, 1920, 1080}}};
  {
    base::MutexLock lk(p.a.app->mu);
    p.a.app->pcs.setPeer("CTRL", controller);
    p.a.app->remote.controlledBy = "CTRL";
  }
  createDropZoneWindow(*p.a.app);
  p.a.app->handleMessage(controller, proto::buildZoneShow(proto::DropZone{geom::Dir::Right, "beta", 1919, 700}));
  uiShowZone(*p.a.app);
  ASSERT_EQ(p.a.plat.zone.view().text, "Drop to send to BETA");

  TempDir src;
  writeFile(src.path() / "notes.txt", "from the controlled PC");
  ASSERT_TRUE(p.a.plat.zone.drop({(src.path() / "notes.txt").string()}));
  auto sent = controller->queue.drain();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(uint8_t(sent[0][0]), proto::msgDrop);
  auto d = proto::decodeDropZone(sent[0]);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Target, "BETA");
  EXPECT_EQ(d->Dir, geom::Dir::Right);
  EXPECT_EQ(d->X, 0);
  {
    base::MutexLock lk(p.a.app->mu);
    EXPECT_EQ(p.a.app->control.focus, "") << "a controlled PC moves no focus of its own";
  }
  Transfer t;
  waitUntil(
      [&] {
        t = peekNewest(p.b);
        return t.State == "done" || t.State == "failed";
      },
      std::chrono::seconds(30), std::chrono::milliseconds(5));
  EXPECT_EQ(t.State, "done") << t.Error;
  EXPECT_EQ(readFile(p.b.received() / "notes.txt"), "from the controlled PC");
}

}  // namespace
}  // namespace tarnlink::engine::testing
