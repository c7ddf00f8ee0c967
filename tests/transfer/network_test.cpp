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
  ASSERT_FALSE(e) << e.text();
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

}  // namespace
}  // namespace tarnlink::engine::testing
