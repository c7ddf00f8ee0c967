// A transfer between two engines whose peer networks found each other: the receiver is reached
// through the connection layer's hand-over of a stream that starts with a file header.
#include "harness.hpp"
#include "network/netnode.hpp"

namespace tarnlink::engine::testing {
namespace {

using nettest::NetNode;
using nettest::NodeSpec;

TEST(TransferNetwork, SendsThroughThePeerConnectionLayer) {
  uint16_t port = nettest::sharedPort({"127.0.0.2", "127.0.0.3"});
  NetNode a(NodeSpec{"A", "127.0.0.2", {"A", "B"}, {{"B", "127.0.0.3"}}}, port);
  NetNode b(NodeSpec{"B", "127.0.0.3", {"A", "B"}, {{"A", "127.0.0.2"}}}, port);
  TempDir downloads, src;
  b.plat.files.setDownloads(downloads.str());
  installFileTransfer(*a.app);
  installFileTransfer(*b.app);
  ASSERT_TRUE(waitUntil([&] { return a.connected("B") && b.connected("A"); }));

  writeFile(src.path() / "Photos" / "one.jpg", pattern(1'500'000, 7));
  fs::create_directories(src.path() / "Photos" / "empty");
  Error e = sendFiles(*a.app, "B", {(src.path() / "Photos").string()});
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(tree(downloads.path() / "Tarnlink"), (std::vector<std::string>{"Photos/", "Photos/empty/", "Photos/one.jpg"}));
  EXPECT_EQ(readFile(downloads.path() / "Tarnlink" / "Photos" / "one.jpg"), pattern(1'500'000, 7));
  auto rv = b.app->transfers.transferViews();
  ASSERT_EQ(rv.size(), 1u);
  EXPECT_EQ(rv[0].Peer, "A");
  EXPECT_EQ(rv[0].State, "done");
  // The file stream is a connection of its own: the control connection stays up.
  EXPECT_TRUE(a.connected("B"));
  EXPECT_TRUE(b.connected("A"));
}

// Two PCs on one host, each on its own port and pinned with it in the other's settings: a send in
// either direction reaches the other PC, whether the control connection was dialled by the sender
// (its address carries the pinned port) or by the receiver (its address carries a passing port).
TEST(TransferNetwork, APCPinnedWithItsPortGetsTheFilesAtThatPort) {
  uint16_t pa = nettest::sharedPort({"127.0.0.1"}), pb = pa;
  while (pb == pa) pb = nettest::sharedPort({"127.0.0.1"});
  NetNode a(NodeSpec{"ALPHA", "127.0.0.1", {"ALPHA", "BETA"}, {{"BETA", "127.0.0.1:" + std::to_string(pb)}}}, pa);
  NetNode b(NodeSpec{"BETA", "127.0.0.1", {"ALPHA", "BETA"}, {{"ALPHA", "127.0.0.1:" + std::to_string(pa)}}}, pb);
  TempDir downloadsA, downloadsB, src;
  a.plat.files.setDownloads(downloadsA.str());
  b.plat.files.setDownloads(downloadsB.str());
  installFileTransfer(*a.app);
  installFileTransfer(*b.app);
  ASSERT_TRUE(waitUntil([&] { return a.connected("BETA") && b.connected("ALPHA"); }));
  writeFile(src.path() / "big.bin", pattern(300'000, 3));
  writeFile(src.path() / "back.txt", "the other way");

  Error e = sendFiles(*a.app, "BETA", {(src.path() / "big.bin").string()});
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(readFile(downloadsB.path() / "Tarnlink" / "big.bin"), pattern(300'000, 3));
  e = sendFiles(*b.app, "ALPHA", {(src.path() / "back.txt").string()});
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(tree(downloadsA.path() / "Tarnlink"), std::vector<std::string>{"back.txt"});
  EXPECT_EQ(tree(downloadsB.path() / "Tarnlink"), std::vector<std::string>{"big.bin"});
  auto ra = a.app->transfers.transferViews(), rb = b.app->transfers.transferViews();
  ASSERT_EQ(ra.size(), 2u);
  ASSERT_EQ(rb.size(), 2u);
  EXPECT_EQ(ra[1].Send, true);  // the first: ALPHA sent big.bin and received nothing under its own name
  EXPECT_EQ(ra[1].Peer, "BETA");
  EXPECT_EQ(rb[1].Send, false);
  EXPECT_EQ(rb[1].Peer, "ALPHA");
}

}  // namespace
}  // namespace tarnlink::engine::testing
