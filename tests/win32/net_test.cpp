// The socket layer on Winsock, under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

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

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(Win32Net, ListenDialReadWrite) {
  auto ln = listen("127.0.0.1", 0);
  ASSERT_TRUE(ln) << ln.error().text();
  auto c = dial("127.0.0.1", (*ln)->addr().port, 3000ms);
  ASSERT_TRUE(c) << c.error().text();
  auto s = (*ln)->accept();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->remoteAddr(), (*c)->localAddr());
  EXPECT_FALSE((*c)->setNoDelay());
  ASSERT_FALSE((*c)->write(bytes("TNLK")));
  std::byte buf[4];
  ASSERT_FALSE(readFull(**s, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "TNLK");
  (*c)->close();
  auto n = (*s)->read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrEOF)) << n.error().text();
}

TEST(Win32Net, ExclusiveSecondBindRefused) {
  auto a = listen("", 0);
  ASSERT_TRUE(a) << a.error().text();
  auto b = listen("", (*a)->addr().port);
  EXPECT_FALSE(b) << "second listener on all addresses allowed";
  auto c = listen("127.0.0.1", (*a)->addr().port);
  EXPECT_FALSE(c) << "listener on 127.0.0.1 allowed beside the one on all addresses";
  // Both are told apart from other failures: the engine's message says the port is taken.
  if (!b) EXPECT_TRUE(b.error().is(ErrAddrInUse)) << b.error().text();
  if (!c) EXPECT_TRUE(c.error().is(ErrAddrInUse)) << c.error().text();
  auto bad = listen("192.0.2.77", 0);  // no such address here
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().is(ErrAddrInUse)) << bad.error().text();
  auto u1 = bindUdp("", 0);
  ASSERT_TRUE(u1) << u1.error().text();
  auto u2 = bindUdp("", (*u1)->addr().port);
  EXPECT_FALSE(u2) << "second UDP socket on the port allowed";
}

TEST(Win32Net, DialClosedPortFails) {
  uint16_t port;
  {
    auto ln = listen("127.0.0.1", 0);
    ASSERT_TRUE(ln);
    port = (*ln)->addr().port;
  }
  auto c = dial("127.0.0.1", port, 3000ms);
  EXPECT_FALSE(c);
}

TEST(Win32Net, ReadDeadlineAndCloseWake) {
  auto ln = listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  auto c = dial("127.0.0.1", (*ln)->addr().port, 3000ms);
  ASSERT_TRUE(c);
  auto s = (*ln)->accept();
  ASSERT_TRUE(s);
  std::byte buf[1];
  (*s)->setReadDeadline(after(200ms));
  auto start = Clock::now();
  auto n = (*s)->read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrTimeout)) << n.error().text();
  EXPECT_GE(Clock::now() - start, 150ms);

  (*s)->setReadDeadline({});
  auto f = std::async(std::launch::async, [&] {
    auto r = (*s)->read(buf);
    return r ? Error() : r.error();
  });
  std::this_thread::sleep_for(100ms);
  (*s)->close();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get().is(ErrClosed));

  auto af = std::async(std::launch::async, [&] {
    auto r = (*ln)->accept();
    return r ? Error() : r.error();
  });
  std::this_thread::sleep_for(100ms);
  (*ln)->close();
  ASSERT_EQ(af.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(af.get().is(ErrClosed));
}

// Winsock's non-blocking write: what fits goes at once, then 0 while the other side does not read.
TEST(Win32Net, TryWriteTakesWhatFitsWithoutWaiting) {
  auto ln = listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  auto c = dial("127.0.0.1", (*ln)->addr().port, 3000ms);
  ASSERT_TRUE(c);
  auto s = (*ln)->accept();
  ASSERT_TRUE(s);
  const std::string chunk(1 << 20, 't');
  size_t sent = 0;
  bool full = false;
  for (int i = 0; i < 200 && !full; ++i) {
    auto n = (*s)->tryWrite(bytes(chunk));
    ASSERT_TRUE(n) << n.error().text();
    sent += *n;
    full = *n == 0;
  }
  ASSERT_TRUE(full) << "the socket took " << sent << " bytes without filling up";
  std::string got(sent, '\0');
  (*c)->setReadDeadline(after(20s));
  ASSERT_FALSE(readFull(**c, std::as_writable_bytes(std::span(got.data(), got.size()))));
  EXPECT_EQ(got.find_first_not_of('t'), std::string::npos);
  (*s)->close();
  auto closed = (*s)->tryWrite(bytes("z"));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrClosed));
}

TEST(Win32Net, UdpRoundTrip) {
  auto a = bindUdp("127.0.0.1", 0);
  auto b = bindUdp("127.0.0.1", 0);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE((*a)->sendTo(bytes("TNLKB1{}"), "127.0.0.1", (*b)->addr().port));
  std::byte buf[1500];
  auto d = (*b)->recvFrom(buf, after(5s));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), d->size), "TNLKB1{}");
  EXPECT_EQ(d->from.port, (*a)->addr().port);
  auto t = (*b)->recvFrom(buf, after(100ms));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(ErrTimeout));
}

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

struct WinEngine {
  WinEngine(const std::string& name, const std::string& ip, uint16_t port, const std::string& other,
            const std::string& otherIP, const std::string& key)
      : host(platform::makePlatform()) {
    dir = std::filesystem::temp_directory_path() / ("tl-w32net-" + name);
    std::filesystem::create_directories(dir);
    config::Config c;
    c.ID = "id-" + name;
    c.MachineName = name;
    c.SecurityKey = key;
    c.Port = port;
    c.Layout = {"A", "B"};
    c.Addresses = {{other, otherIP}};
    c.ClipboardSync = false;
    app = newApp(c, host->platform, dir.string());
    auto ln = net::listen(ip, port);
    EXPECT_TRUE(ln) << ln.error().text();
    if (!ln) return;
    pn = startPeerNetwork(*app, std::move(*ln));
    startDialLoop(pn);
  }
  ~WinEngine() {
    app->shutdown();
    app->tasks.stop();
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::shared_ptr<Peer> peer(const std::string& n) {
    base::MutexLock lk(app->mu);
    return app->pcs.peer(n);
  }
  std::string status(const std::string& n) {
    base::MutexLock lk(app->mu);
    return app->pcs.status(n);
  }
  std::unique_ptr<platform::PlatformHost> host;
  std::filesystem::path dir;
  std::unique_ptr<App> app;
  std::shared_ptr<PeerNetwork> pn;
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
  ASSERT_TRUE(waitUntil([&] { return a.peer("B") && b.peer("A"); }, 20s));
  std::this_thread::sleep_for(3s);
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
