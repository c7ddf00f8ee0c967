// What the socket layer does only on Winsock, under Wine (the contract both builds keep is
// tests/net/socket_test.cpp, which this binary runs too), and two engines over it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "common/test_engine.hpp"
#include "common/wait.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "engine/peers.hpp"
#include "net/iface.hpp"
#include "net/net.hpp"
#include "platform/platform.hpp"

namespace tarnlink::net {
namespace {

using namespace std::chrono_literals;

TEST(Win32Net, InterfacesListed) {
  auto ifs = interfaces();
  ASSERT_TRUE(ifs) << ifs.error().text();
  auto b = broadcastAddrs();
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.front(), "255.255.255.255");
  for (const auto& ip : localIPv4s()) EXPECT_FALSE(ip.starts_with("169.254.")) << ip;
}

}  // namespace
}  // namespace tarnlink::net

// ---- two engines connected through Winsock ---------------------------------------------------

namespace tarnlink::engine {
namespace {

using namespace std::chrono_literals;
using testkit::waitUntil;

struct WinEngine : testkit::TestEngine {
  WinEngine(const std::string& name, const std::string& ip, uint16_t port, const std::string& other,
            const std::string& otherIP, const std::string& key)
      : TestEngine(options(name, port, other, otherIP, key)) {
    Error e = startNetwork(ip, true);
    EXPECT_TRUE(e.ok()) << e.text();
  }
  std::shared_ptr<Peer> peer(const std::string& n) {
    base::MutexLock lk(app->mu);
    return app->pcs.peer(n);
  }
  bool dialing(const std::string& n) {
    base::MutexLock lk(app->mu);
    return app->pcs.dialing(n);
  }
  std::string status(const std::string& n) {
    base::MutexLock lk(app->mu);
    return app->pcs.status(n);
  }

 private:
  static testkit::EngineOptions options(const std::string& name, uint16_t port, const std::string& other,
                                        const std::string& otherIP, const std::string& key) {
    testkit::EngineOptions o;
    o.config.ID = "id-" + name;
    o.config.MachineName = name;
    o.config.SecurityKey = key;
    o.config.Port = port;
    o.config.Layout = {"A", "B"};
    o.config.Addresses = {{other, otherIP}};
    o.config.ClipboardSync = false;
    o.dataPrefix = "tl-w32net-" + name;
    return o;
  }
};

uint16_t freePort() {
  for (int i = 0; i < 20; ++i) {
    auto l = net::listen("127.0.0.2", 0);
    if (!l) continue;
    uint16_t p = (*l)->addr().port;
    (*l)->close();
    if (net::listen("127.0.0.3", p)) return p;
  }
  return 0;
}

TEST(Win32PeerNet, EnginesConnectAndKeepOneConnection) {
  uint16_t port = freePort();
  ASSERT_NE(port, 0);
  WinEngine a("A", "127.0.0.2", port, "B", "127.0.0.3", "TEST-KEYS-ABCD-EFGH");
  WinEngine b("B", "127.0.0.3", port, "A", "127.0.0.2", "TEST-KEYS-ABCD-EFGH");
  // Connected, and a racing second connection, if any, resolved: both dial loops sleep and only
  // the dial of the connection that stayed runs.
  ASSERT_TRUE(waitUntil(
      [&] {
        return a.peer("B") && b.peer("A") && a.pn->dialLoopAsleep() && b.pn->dialLoopAsleep() &&
               int(a.dialing("B")) + int(b.dialing("A")) == 1;
      },
      20s));
  auto pa = a.peer("B"), pb = b.peer("A");
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->Initiator, pb->Initiator);
  EXPECT_EQ(a.status("B"), "Connected");
  EXPECT_GT(pa->Screen.Width, 0) << "B's greeting carried no screen";
  // Closing every peer on A: both sides see the end, and the dial loop connects again.
  closeAllPeers(*a.app);
  ASSERT_TRUE(waitUntil([&] { return a.peer("B") && a.peer("B") != pa && b.peer("A") && b.peer("A") != pb; }, 20s));
}

TEST(Win32PeerNet, DifferentKeysShowMismatch) {
  uint16_t port = freePort();
  ASSERT_NE(port, 0);
  WinEngine a("A", "127.0.0.2", port, "B", "127.0.0.3", "TEST-KEYS-ABCD-EFGH");
  WinEngine b("B", "127.0.0.3", port, "A", "127.0.0.2", "OTHR-KEYS-ABCD-EFGH");
  ASSERT_TRUE(waitUntil(
      [&] { return a.status("B") == "Security key doesn't match" && b.status("A") == "Security key doesn't match"; },
      20s));
  EXPECT_FALSE(a.peer("B"));
}

}  // namespace
}  // namespace tarnlink::engine
