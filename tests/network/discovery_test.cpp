#include <gtest/gtest.h>

#include "engine/discovery.hpp"
#include "engine/peers.hpp"
#include "network/netnode.hpp"

namespace tarnlink::engine::nettest {
namespace {

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(Beacon, EncodeAndDecode) {
  std::string d = encodeBeacon({"0123abcd", "PC-1", "2.1.5"});
  EXPECT_EQ(d, R"(TNLKB1{"id":"0123abcd","name":"PC-1","version":"2.1.5"})");
  auto b = decodeBeacon(bytes(d));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ID, "0123abcd");
  EXPECT_EQ(b->Name, "PC-1");
  EXPECT_EQ(b->Version, "2.1.5");

  struct Bad {
    const char* what;
    std::string datagram;
  } bad[] = {
      {"short", "TNLK"},
      {"other prefix", R"(TNLKB2{"id":"x","name":"PC"})"},
      {"bad JSON", "TNLKB1{\"id\":"},
      {"not an object", "TNLKB1[1,2]"},
      {"wrong member type", R"(TNLKB1{"id":7,"name":"PC"})"},
      {"nothing after the prefix", "TNLKB1"},
  };
  for (const auto& c : bad) EXPECT_FALSE(decodeBeacon(bytes(c.datagram))) << c.what;
}

TEST(DialAddress, Choice) {
  config::Config cfg;
  cfg.Addresses = {{"PINNED", "10.0.0.7"}, {"EMPTY", ""}};
  auto now = std::chrono::steady_clock::now();
  PeerTable disc;
  disc.setHeard("PINNED", {"10.0.0.99", "2.1.5", now});
  disc.setHeard("EMPTY", {"10.0.0.8", "2.1.5", now - std::chrono::seconds(29)});
  disc.setHeard("STALE", {"10.0.0.9", "2.1.5", now - std::chrono::seconds(31)});
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"PINNED", "10.0.0.7"}, {"EMPTY", "10.0.0.8"}, {"STALE", "STALE"}, {"UNKNOWN", "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseDialAddress(cfg, disc, c.name, now), c.want) << c.name;
}

// Where the key was proven comes first, then every address beacons came from lately, newest
// first; addresses that failed go last, the one that failed longest ago first.
TEST(DialAddress, CandidatesInOrder) {
  using std::chrono::seconds;
  const auto now = std::chrono::steady_clock::now();
  config::Config cfg;
  cfg.Addresses = {{"PINNED", "10.0.0.7"}};
  auto heard = [&](std::vector<std::pair<std::string, int>> ages) {  // newest first, ages in seconds
    Discovered d{ages.front().first, "2.1.5", now - seconds(ages.front().second)};
    for (const auto& [ip, age] : ages) d.heard.push_back({ip, now - seconds(age)});
    return d;
  };
  PeerTable disc;
  disc.setHeard("PINNED", heard({{"10.0.0.99", 1}}));
  disc.setHeard("B", heard({{"10.0.0.66", 0}, {"10.0.0.2", 2}, {"10.0.0.3", 31}}));
  disc.setHeard("NEW", heard({{"10.0.0.66", 0}, {"10.0.0.4", 2}}));
  std::unordered_map<std::string, Proven> proven = {{"B", {"10.0.0.2", "id-B"}}, {"GONE", {"10.0.0.8", "id-G"}},
                                                    {"PINNED", {"10.0.0.5", "id-P"}}};
  struct Case {
    const char* name;
    DialFailures failed;
    std::vector<std::string> want;
  } cases[] = {
      {"PINNED", {}, {"10.0.0.7"}},
      {"B", {}, {"10.0.0.2", "10.0.0.66"}},  // proven first; the one heard 31 s ago is left out
      {"B", {{"10.0.0.2", now}}, {"10.0.0.66", "10.0.0.2"}},
      {"B", {{"10.0.0.2", now}, {"10.0.0.66", now - seconds(5)}}, {"10.0.0.66", "10.0.0.2"}},
      {"NEW", {}, {"10.0.0.66", "10.0.0.4"}},
      {"NEW", {{"10.0.0.66", now}}, {"10.0.0.4", "10.0.0.66"}},
      {"GONE", {}, {"10.0.0.8"}},  // no beacon lately, but it proved the key there
      {"UNKNOWN", {}, {"UNKNOWN"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dialCandidates(cfg, disc, proven, c.failed, c.name, now), c.want) << c.name << " " << c.failed.size();
}

TEST(DialAddress, PortAndBrackets) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"192.168.1.5", "192.168.1.5:12950"},
      {"PC-2", "PC-2:12950"},
      {"fe80::1", "[fe80::1]:12950"},
      {"192.168.1.5:7000", "192.168.1.5:7000"},
      {"[fe80::1]:7000", "[fe80::1]:7000"},
  };
  for (const auto& c : cases) EXPECT_EQ(dialAddress(c.addr, 12950), c.want) << c.addr;
}

// A receiver on 127.0.0.2 and a foreign sender on 127.0.0.5.
class DiscoveryRx : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().reset();
    port = sharedPort({"127.0.0.2", "127.0.0.5"});
    config::Config c;
    c.ID = "id-A";
    c.MachineName = "A";
    c.Port = port;
    app = newApp(c, plat.platform);
    auto s = net::bindUdp("127.0.0.2", port);
    ASSERT_TRUE(s) << s.error().text();
    sock = std::move(*s);
    auto o = net::bindUdp("127.0.0.5", 0);
    ASSERT_TRUE(o);
    other = std::move(*o);
    rx = std::thread([this] { receiveBeacons(*app, *sock); });
  }
  void TearDown() override {
    app->raiseQuit();
    if (sock) sock->close();
    if (rx.joinable()) rx.join();
  }
  void send(std::string_view d) { ASSERT_TRUE(other->sendTo(bytes(d), "127.0.0.2", port).ok()); }
  std::optional<Discovered> entry(const std::string& name) {
    base::MutexLock lk(app->mu);
    const Discovered* d = app->pcs.heard(name);
    if (!d) return std::nullopt;
    return *d;
  }

  uint16_t port = 0;
  platform::headless::HeadlessPlatform plat;
  std::unique_ptr<App> app;
  std::shared_ptr<net::UdpSocket> sock;
  std::unique_ptr<net::UdpSocket> other;
  std::thread rx;
};

TEST_F(DiscoveryRx, ForeignTrafficIgnoredAndReceiverKeepsGoing) {
  send("TNLKB1{not json");
  send("hello");
  send(encodeBeacon({"id-A", "A", "2.1.5"}));     // its own beacon coming back
  send(encodeBeacon({"id-X", "  ", "2.1.5"}));    // a name that cleans to nothing
  send(encodeBeacon({"id-B", " pc-b ", "2.1.4"}));
  ASSERT_TRUE(waitUntil([&] { return entry("PC-B").has_value(); }, 10s));
  auto e = entry("PC-B");
  EXPECT_EQ(e->ip, "127.0.0.5");
  EXPECT_EQ(e->version, "2.1.4");
  base::MutexLock lk(app->mu);
  EXPECT_EQ(app->pcs.heardCount(), 1u);
  EXPECT_FALSE(app->pcs.heard("A"));
}

TEST_F(DiscoveryRx, FoundIsLoggedOncePerName) {
  for (int i = 0; i < 3; ++i) send(encodeBeacon({"id-B", "PC-B", "2.1.5"}));
  ASSERT_TRUE(waitUntil([&] { return entry("PC-B").has_value(); }, 10s));
  auto first = entry("PC-B")->seen;
  // A later beacon from another address overwrites the entry without a second line.
  auto o = net::bindUdp("127.0.0.6", 0);
  ASSERT_TRUE(o);
  ASSERT_TRUE((*o)->sendTo(bytes(encodeBeacon({"id-B", "PC-B", "2.1.6"})), "127.0.0.2", port).ok());
  ASSERT_TRUE(waitUntil([&] { return entry("PC-B")->ip == "127.0.0.6"; }, 10s));
  EXPECT_GE(entry("PC-B")->seen, first);
  EXPECT_EQ(entry("PC-B")->version, "2.1.6");
  EXPECT_EQ(logCount("Found PC-B on the network at 127.0.0.5"), 1);
  EXPECT_EQ(logCount("Found PC-B"), 1);
}

// Spoofed beacons with ever new names: the table stays bounded, keeps the PCs of the layout
// however long ago they were heard, and forgets the PCs heard from longest ago first.
TEST(DiscoveredTable, BoundedKeepingLayoutPCsAndTheNewest) {
  platform::headless::HeadlessPlatform plat;
  config::Config c;
  c.ID = "id-A";
  c.MachineName = "A";
  c.Layout = {"A", "L1", "L2"};
  auto app = newApp(c, plat.platform);
  const auto t0 = std::chrono::steady_clock::now();
  bool layoutPC = false;
  EXPECT_EQ(noteBeacon(*app, {"id-L1", "L1", "2.1.5"}, "10.0.0.1", t0, &layoutPC), "L1");
  EXPECT_TRUE(layoutPC);
  EXPECT_EQ(noteBeacon(*app, {"id-L2", "l2", "2.1.5"}, "10.0.0.2", t0), "L2");
  EXPECT_EQ(noteBeacon(*app, {"id-K", "KEEP", "2.1.5"}, "10.0.0.3", t0, &layoutPC), "KEEP");
  EXPECT_FALSE(layoutPC);
  const int spoofed = 5000;
  for (int i = 0; i < spoofed; ++i) {
    auto at = t0 + std::chrono::milliseconds(i + 1);
    EXPECT_EQ(noteBeacon(*app, {"id-" + std::to_string(i), "SPOOF-" + std::to_string(i), "9"}, "10.9.9.9", at),
              "SPOOF-" + std::to_string(i));
    // KEEP keeps being heard (a real PC beacons every 3 s): it is never the oldest.
    if (i % 100 == 0) {
      EXPECT_EQ(noteBeacon(*app, {"id-K", "KEEP", "2.1.5"}, "10.0.0.3", at), "");
    }
  }
  base::MutexLock lk(app->mu);
  EXPECT_EQ(app->pcs.heardCount(), kDiscoveredMax);
  for (const char* n : {"L1", "L2", "KEEP"}) EXPECT_TRUE(app->pcs.heard(n)) << n;
  // Of the spoofed names exactly the newest remain.
  const int kept = int(kDiscoveredMax) - 3;
  EXPECT_TRUE(app->pcs.heard("SPOOF-" + std::to_string(spoofed - 1)));
  EXPECT_TRUE(app->pcs.heard("SPOOF-" + std::to_string(spoofed - kept)));
  EXPECT_FALSE(app->pcs.heard("SPOOF-" + std::to_string(spoofed - kept - 1)));
  EXPECT_FALSE(app->pcs.heard("SPOOF-0"));
}

// A PC renamed: its next beacon, from the same address with the same ID, takes the old name's
// place. The same ID from another address (anyone can send it) removes nothing.
TEST(DiscoveredTable, ARenameReplacesTheOldNameOnlyFromItsAddress) {
  platform::headless::HeadlessPlatform plat;
  config::Config c;
  c.ID = "id-A";
  c.MachineName = "A";
  auto app = newApp(c, plat.platform);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(noteBeacon(*app, {"id-B", "B", "2.1.5"}, "10.0.0.3", t0), "B");
  EXPECT_EQ(noteBeacon(*app, {"id-B", "B2", "2.1.5"}, "10.0.0.3", t0), "B2");
  EXPECT_EQ(noteBeacon(*app, {"id-B", "B3", "2.1.5"}, "10.0.0.9", t0), "B3");
  EXPECT_EQ(noteBeacon(*app, {"", "NOID", "2.1.5"}, "10.0.0.3", t0), "NOID");
  base::MutexLock lk(app->mu);
  EXPECT_FALSE(app->pcs.heard("B"));
  EXPECT_TRUE(app->pcs.heard("B2"));
  EXPECT_TRUE(app->pcs.heard("B3"));
  EXPECT_TRUE(app->pcs.heard("NOID"));
}

TEST(FoundLines, TenAMinuteThenOneCount) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::now();
  FoundLines f;
  struct Step {
    int at;  // seconds after t0
    bool layoutPC;
    bool allowed;
    uint64_t heldBefore;  // heldBack() at that moment, asked first
  };
  std::vector<Step> steps;
  for (int i = 0; i < kFoundLinesPerMinute; ++i) steps.push_back({i, false, true, 0});
  steps.push_back({20, false, false, 0});
  steps.push_back({21, true, true, 0});  // a PC of the layout is always named
  steps.push_back({22, false, false, 0});
  steps.push_back({59, false, false, 0});
  steps.push_back({61, false, true, 3});  // a new minute: the three held back are counted once
  steps.push_back({62, false, true, 0});
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    EXPECT_EQ(f.heldBack(t0 + seconds(s.at)), s.heldBefore);
    EXPECT_EQ(f.allow(t0 + seconds(s.at), s.layoutPC), s.allowed);
  }
}

// Two engines with discovery sending to each other's address find each other, and the dial loop
// then uses the discovered IP (nothing is pinned).
TEST(DiscoveryLoop, EnginesFindAndConnect) {
  logger().reset();
  uint16_t port = sharedPort({"127.0.0.2", "127.0.0.3"});
  NetNode a({"A", "127.0.0.2", {"A", "B"}, {}, "TEST-KEYS-ABCD-EFGH"}, port);
  NetNode b({"B", "127.0.0.3", {"A", "B"}, {}, "TEST-KEYS-ABCD-EFGH"}, port);
  std::vector<std::shared_ptr<net::UdpSocket>> socks;
  for (auto* n : {&a, &b}) {
    auto u = net::bindUdp(n->spec.ip, port);
    ASSERT_TRUE(u) << u.error().text();
    std::shared_ptr<net::UdpSocket> s = std::move(*u);
    socks.push_back(s);
    App* app = n->app.get();
    std::string to = n == &a ? "127.0.0.3" : "127.0.0.2";
    app->tasks.spawn([app, s, to] {
      runDiscovery(
          *app, s, [to] { return std::vector<std::string>{to}; },
          [app](std::function<void()> fn) { app->tasks.spawn(std::move(fn)); });
    });
  }
  ASSERT_TRUE(waitUntil([&] { return a.connected("B") && b.connected("A"); }, 20s));
  EXPECT_EQ(logCount("Found B on the network at 127.0.0.3"), 1);
  EXPECT_EQ(a.peer("B")->Addr.substr(0, 10), "127.0.0.3:");
  for (auto& s : socks) s->close();
}

}  // namespace
}  // namespace tarnlink::engine::nettest
