// What a neighbour on the network, with or without the key, can do to an engine.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <thread>
#include <system_error>

#include "engine/discovery.hpp"
#include "engine/peers.hpp"
#include "network/netnode.hpp"
#include "proto/messages.hpp"
#include "proto/session.hpp"

namespace tarnlink::engine::nettest {
namespace {

// A raw peer program at `fromIP`: dials the engine, shakes hands with `key` and sends `first`.
struct RawPeer {
  std::shared_ptr<net::Conn> conn;
  std::shared_ptr<proto::Session> sess;

  static RawPeer open(const std::string& fromIP, const std::string& toIP, uint16_t port, const std::string& key) {
    RawPeer p;
    auto c = net::dial(toIP, port, net::Duration(3000), fromIP);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    if (!c) return p;
    p.conn = std::move(*c);
    p.conn->setDeadline(net::after(10s));
    auto s = proto::ClientHandshake(p.conn, proto::DeriveMaster(key));
    EXPECT_TRUE(s);
    if (s) p.sess = std::move(*s);
    return p;
  }
  // Waits for the engine to close the connection (reading and dropping what it sends).
  bool closedByEngine(std::chrono::seconds limit = 15s) {
    conn->setReadDeadline(net::after(limit));
    for (;;) {
      auto m = sess->Recv();
      if (!m) return !m.error().is(ErrTimeout);
    }
  }
};

proto::Hello helloOf(const std::string& name, const std::string& version) {
  proto::Hello h;
  h.ID = "id-" + name;
  h.Name = name;
  h.Version = version;
  h.Screen.Width = 800;
  h.Screen.Height = 600;
  return h;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().reset();
    port = sharedPort({"127.0.0.2", "127.0.0.3", "127.0.0.5"});
    ASSERT_NE(port, 0);
  }
  NodeSpec specA(bool dial = true) { return {"A", "127.0.0.2", {"A", "B"}, {{"B", "127.0.0.3"}}, key, true, dial}; }
  NodeSpec specB(bool dial = true) { return {"B", "127.0.0.3", {"A", "B"}, {{"A", "127.0.0.2"}}, key, true, dial}; }
  std::vector<std::string> linesWith(std::string_view part) {
    std::vector<std::string> out;
    for (const auto& l : logger().recent(Logger::kRecentMax))
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  uint16_t port = 0;
  std::string key = "TEST-KEYS-ABCD-EFGH";
};

// A peer with the key cannot write lines of its own into the log, nor one endless line.
TEST_F(Hostile, PeerTextInTheLogIsEscapedAndCut) {
  NetNode a(specA(false), port);
  const std::string forged = "2.1.5\r\n2026-01-01 00:00:00  FAKE LINE injected";
  struct Case {
    std::string name, version, shown;  // `shown`: what the line must hold of the version
  } cases[] = {
      {"EVIL", forged, "2.1.5\\r\\n2026-01-01 00:00:00  FAKE LINE injected"},
      {"LONG", std::string(100'055, 'v'), std::string(kOutsideTextMax, 'v') + "\u2026"},
      {"BIDI", "2.1\u202e5.1", "2.1\\u202e5.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = RawPeer::open("127.0.0.5", "127.0.0.2", port, key);
    ASSERT_TRUE(p.sess);
    ASSERT_TRUE(p.sess->Send(proto::buildHello(helloOf(c.name, c.version))).ok());
    ASSERT_TRUE(waitUntil([&] { return !linesWith("Connected to " + c.name).empty(); }));
    auto lines = linesWith("Connected to " + c.name);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" v" + c.shown)) << line.substr(0, 300);
    EXPECT_LT(line.size(), 300u);
    EXPECT_TRUE(linesWith("FAKE LINE").size() <= 1);
    p.sess->Close();
  }
}

// A spoofed beacon and one garbage frame from the spoofer's address: a machine is marked only
// when that address is known to be its own, and the line names the address in every case.
TEST_F(Hostile, FailedHandshakeMarksOnlyThePCWhoseConnectionItWas) {
  NetNode a(specA(), port), b(specB(), port);
  ASSERT_TRUE(waitUntil([&] { return a.connected("B") && b.connected("A"); }));
  struct Case {
    std::string spoofed;     // the name the beacon from 127.0.0.5 gives
    std::string alsoHeardAt;  // another address a beacon of that name came from ("" = none)
    std::string provenAt;    // where that name last proved the key ("" = nowhere)
    std::string want;        // A's status for that name afterwards
  } cases[] = {
      {"B", "", "", "Connected"},                           // connected: its own connection proves the key
      {"C", "", "", "Security key doesn't match"},          // heard only there
      {"D", "127.0.0.6", "", ""},                           // also heard elsewhere: which is D is unknown
      {"E", "", "127.0.0.7", ""},                           // proved the key elsewhere
      {"F", "127.0.0.6", "127.0.0.5", "Security key doesn't match"},  // proved the key there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spoofed);
    logger().reset();
    const auto now = std::chrono::steady_clock::now();
    if (!c.alsoHeardAt.empty()) noteBeacon(*a.app, Beacon{"id-" + c.spoofed, c.spoofed, "2.1.5"}, c.alsoHeardAt, now);
    noteBeacon(*a.app, Beacon{"id-X", c.spoofed, "2.1.5"}, "127.0.0.5", now);
    if (!c.provenAt.empty()) {
      base::MutexLock lk(a.app->mu);
      a.app->proven[c.spoofed] = Proven{c.provenAt, "id-" + c.spoofed};
    }
    auto p = RawPeer::open("127.0.0.5", "127.0.0.2", port, "WRONG-KEY-0000-0000");
    ASSERT_TRUE(p.sess);
    ASSERT_TRUE(p.sess->Send(proto::buildHello(helloOf("X", "2.1.5"))).ok());
    EXPECT_TRUE(p.closedByEngine());
    ASSERT_TRUE(waitUntil([&] { return logCount("Rejected 127.0.0.5: security key does not match") == 1; }));
    EXPECT_EQ(a.status(c.spoofed), c.want);
    EXPECT_TRUE(a.connected("B"));
  }
}

// A connection that shook hands with the old key and sends its greeting only after the key was
// changed (and all peers closed) is not registered: no session keyed with the old key survives.
TEST_F(Hostile, NoSessionWithTheOldKeySurvivesAKeyChange) {
  NetNode a(specA(false), port);
  struct Case {
    std::string name;
    bool fileStream;  // the first frame is a file header instead of a greeting
  } cases[] = {{"OLDKEY", false}, {"OLDFILES", true}};
  // Counts the file streams handed over.
  struct CountedStreams final : FileReceiver {
    std::atomic<int> received{0};
    void receiveFiles(std::shared_ptr<proto::Session>, std::shared_ptr<net::Conn>, Message) override { ++received; }
  };
  auto counted = std::make_unique<CountedStreams>();
  std::atomic<int>& received = counted->received;
  a.app->fileReceiver = std::move(counted);
  std::string current = key;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = RawPeer::open("127.0.0.5", "127.0.0.2", port, current);
    ASSERT_TRUE(p.sess);
    current = "NEWK-EY00-" + c.name;
    applySecurityKey(*a.app, current, proto::DeriveMaster(current));
    closeAllPeers(*a.app);
    Message first = c.fileStream ? Message{std::byte{proto::msgFileHeader}, std::byte{'{'}, std::byte{'}'}}
                                 : proto::buildHello(helloOf(c.name, "2.1.5"));
    ASSERT_TRUE(p.sess->Send(first).ok());
    EXPECT_TRUE(p.closedByEngine());
    EXPECT_FALSE(a.connected(c.name));
    EXPECT_EQ(received.load(), 0);
  }
  // A connection made with the new key is taken.
  auto p = RawPeer::open("127.0.0.5", "127.0.0.2", port, current);
  ASSERT_TRUE(p.sess);
  ASSERT_TRUE(p.sess->Send(proto::buildHello(helloOf("NEWKEY", "2.1.5"))).ok());
  EXPECT_TRUE(waitUntil([&] { return a.connected("NEWKEY"); }));
}

// A neighbour without the key at `ip`: beacons `name` 20 times a second to `to` and answers every
// connection like a peer would, but with garbage, so that its first frame fails as a wrong key.
class Spoofer {
 public:
  Spoofer(const std::string& ip, uint16_t port, const std::string& name, const std::string& to) {
    auto l = net::listen(ip, port);
    EXPECT_TRUE(l) << (l ? "" : l.error().text());
    auto u = net::bindUdp(ip, 0);
    EXPECT_TRUE(u) << (u ? "" : u.error().text());
    if (!l || !u) return;
    ln_ = std::move(*l);
    udp_ = std::move(*u);
    beacons_ = std::thread([this, port, name, to] {
      const std::string d = encodeBeacon({"id-SPOOF", name, "2.1.5"});
      const auto bytes = std::as_bytes(std::span(d.data(), d.size()));
      while (!stop_.waitFor(50ms)) {
        (void)udp_->sendTo(bytes, to, port);
        ++sent;
      }
    });
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = ln_->accept();
        if (!c) return;
        ++answered;
        std::shared_ptr<net::Conn> conn = std::move(*c);
        answering_.emplace_back([conn] {
          conn->setDeadline(net::after(5s));
          std::array<std::byte, proto::kOpeningSize> opening;
          for (size_t got = 0; got < opening.size();) {
            auto r = conn->read(std::span(opening).subspan(got));
            if (!r || *r == 0) return conn->close();
            got += *r;
          }
          // A server random, then one frame of the right shape that no key opens.
          std::vector<std::byte> garbage(32 + 4 + 64);
          for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = std::byte(uint8_t(i * 131 + 7));
          garbage[32] = garbage[33] = garbage[34] = std::byte{0};
          garbage[35] = std::byte{64};
          (void)conn->write(garbage);
          std::byte rest[256];
          for (;;) {
            auto r = conn->read(rest);
            if (!r || *r == 0) break;
          }
          conn->close();
        });
      }
    });
  }
  ~Spoofer() {
    stop_.raise();
    if (ln_) ln_->close();
    if (beacons_.joinable()) beacons_.join();
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : answering_) t.join();
  }
  std::atomic<int> sent{0}, answered{0};

 private:
  OneShot stop_;
  std::unique_ptr<net::Listener> ln_;
  std::unique_ptr<net::UdpSocket> udp_;
  std::thread beacons_, acceptor_;
  std::vector<std::thread> answering_;  // only the acceptor adds, and it is joined first
};

// Runs discovery of `n` sending its beacons to `to` only (loopback addresses hear no broadcast).
std::shared_ptr<net::UdpSocket> beaconTo(NetNode& n, uint16_t port, const std::string& to) {
  auto u = net::bindUdp(n.spec.ip, port);
  EXPECT_TRUE(u) << (u ? "" : u.error().text());
  if (!u) return nullptr;
  std::shared_ptr<net::UdpSocket> s = std::move(*u);
  App* app = n.app.get();
  app->tasks.spawn([app, s, to] {
    runDiscovery(
        *app, s, [to] { return std::vector<std::string>{to}; },
        [app](std::function<void()> fn) { app->tasks.spawn(std::move(fn)); });
  });
  return s;
}

// A keyless neighbour beacons B's name far more often than B and answers with garbage: A, which
// knows B only from beacons, still reaches the real B, stays with it, and never shows B as having
// another key. B has only itself in its layout, so A's dials are the only way the two meet.
TEST_F(Hostile, SpoofedBeaconsKeepNoPCFromItsPeer) {
  const char* env = std::getenv("TARNLINK_FLOOD_SECONDS");
  const int seconds = env && std::atoi(env) > 0 ? std::atoi(env) : 40;
  NetNode a({"A", "127.0.0.2", {"A", "B"}, {}, key, true, true}, port);
  NetNode b({"B", "127.0.0.3", {"B"}, {}, key, true, true}, port);
  Spoofer spoofer("127.0.0.5", port, "B", "127.0.0.2");
  auto sa = beaconTo(a, port, "127.0.0.3"), sb = beaconTo(b, port, "127.0.0.2");
  ASSERT_TRUE(sa && sb);
  int samples = 0, withB = 0, mismatch = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    ++samples;
    auto p = a.peer("B");
    if (p && net::hostOf(p->Addr) == "127.0.0.3") ++withB;
    if (a.status("B") == kStatusKeyMismatch) ++mismatch;
  }
  const double share = double(withB) / samples;
  std::printf("[ figures  ] %d s with a neighbour beaconing B's name (%d beacons, %d connections answered with "
              "garbage): A connected to the real B for %.1f %% of the time, shown as a key mismatch in %d of %d "
              "samples\n",
              seconds, spoofer.sent.load(), spoofer.answered.load(), 100 * share, mismatch, samples);
  EXPECT_GE(share, 0.9);
  EXPECT_EQ(mismatch, 0);
  {
    // The spoofed beacons did arrive: the attack was on all along.
    base::MutexLock lk(a.app->mu);
    const Discovered* d = a.app->pcs.heard("B");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(std::any_of(d->heard.begin(), d->heard.end(),
                            [](const HeardAt& h) { return h.ip == "127.0.0.5"; }));
  }
  EXPECT_GT(spoofer.sent.load(), 10 * seconds);
  sa->close();
  sb->close();
}

// The descriptor limit of the process, lowered for one test (the probe's machine had 1,024).
struct DescriptorLimit {
  rlimit saved{};
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit l = saved;
    l.rlim_cur = std::min(soft, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// Many silent connections from one address: the engine keeps only the newest few of them, so
// it runs out of neither descriptors nor threads, and the PCs of its layout still connect.
TEST_F(Hostile, ConnectionFloodFromOneAddressLeavesRoomForTheLayout) {
  DescriptorLimit limit(900);
  NetNode a(specA(), port);
  // The flood: 500 connections from 127.0.0.5 that never send a byte, all kept open by the
  // sender (500 descriptors here; without a bound as many again in the engine).
  const int flood = 500;
  std::deque<std::unique_ptr<net::Conn>> held;
  int opened = 0;
  for (int i = 0; i < flood; ++i) {
    auto c = net::dial("127.0.0.2", port, net::Duration(3000), "127.0.0.5");
    if (!c) break;
    held.push_back(std::move(*c));
    ++opened;
  }
  EXPECT_EQ(opened, flood);
  EXPECT_LE(a.pn->pendingFrom("127.0.0.5"), kPendingPerAddress);
  NetNode b(specB(), port);
  const bool connected = waitUntil([&] { return a.connected("B") && b.connected("A"); }, 30s);
  EXPECT_TRUE(connected);
  EXPECT_LE(a.pn->pendingCount(), kPendingMax);
  // Displaced connections were closed by the engine: all but the newest few read an end.
  int ended = 0;
  for (auto& c : held) {
    c->setReadDeadline(net::after(100ms));
    std::byte buf[1];
    auto r = c->read(buf);
    if (!r && !r.error().is(ErrTimeout)) ++ended;
  }
  EXPECT_GE(ended, flood - int(kPendingPerAddress));
  std::printf("[ figures  ] flood of %d silent connections from one address: the engine kept %zu, closed %d; "
              "layout peer %s\n",
              opened, a.pn->pendingFrom("127.0.0.5"), ended, connected ? "connected" : "NOT connected");
}

// A thread that cannot be started costs that one connection; the acceptor goes on.
TEST_F(Hostile, FailedThreadStartLeavesTheAcceptorRunning) {
  NetNode a(specA(false), port);
  std::atomic<int> refuse{3};
  a.pn->setThreadStarter([&](std::function<void()> fn) {
    if (refuse.fetch_sub(1) > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(fn));
  });
  for (int i = 0; i < 3; ++i) {
    // Without a thread of its own the connection is closed unanswered.
    auto c = net::dial("127.0.0.2", port, net::Duration(3000), "127.0.0.5");
    ASSERT_TRUE(c);
    (*c)->setReadDeadline(net::after(15s));
    std::byte buf[1];
    auto r = (*c)->read(buf);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(ErrTimeout));
  }
  auto p = RawPeer::open("127.0.0.5", "127.0.0.2", port, key);
  ASSERT_TRUE(p.sess);
  ASSERT_TRUE(p.sess->Send(proto::buildHello(helloOf("LATER", "2.1.5"))).ok());
  EXPECT_TRUE(waitUntil([&] { return a.connected("LATER"); }));
}

// Counts the thread starts of a peer network and fails the one numbered `refuseAt` (from 0) the
// way the system fails when it is out of threads.
ThreadGroup::Starter refusingStart(std::atomic<int>& started, int refuseAt) {
  return [&started, refuseAt](std::function<void()> fn) {
    if (started.fetch_add(1) == refuseAt)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(fn));
  };
}

// A registered peer whose sender or keep-alive thread cannot start would never send: it is closed
// at once, though the other PC keeps its side alive, and counts as disconnected.
TEST_F(Hostile, APeerWhoseTaskCannotStartIsClosed) {
  NetNode a(specA(false), port);
  // An accepted peer's threads start in this order: its connection, its sender, its keep-alive.
  struct Case {
    std::string name;
    int refused;
  } cases[] = {{"NOSENDER", 1}, {"NOKEEPALIVE", 2}};
  for (const auto& c : cases) {
    std::atomic<int> started{0};
    a.pn->setThreadStarter(refusingStart(started, c.refused));
    auto p = RawPeer::open("127.0.0.5", "127.0.0.2", port, key);
    ASSERT_TRUE(p.sess) << c.name;
    ASSERT_TRUE(p.sess->Send(proto::buildHello(helloOf(c.name, "2.1.5"))).ok()) << c.name;
    bool closed = false;
    for (int i = 0; i < 20 && !closed; ++i) {
      if (p.sess->Send(proto::buildPing()).failed()) break;  // the engine is gone
      p.conn->setReadDeadline(net::after(1s));
      for (;;) {
        auto m = p.sess->Recv();
        if (m) continue;
        closed = !m.error().is(ErrTimeout);
        break;
      }
    }
    EXPECT_TRUE(closed) << c.name << ": the engine kept a peer it cannot serve";
    EXPECT_TRUE(waitUntil([&] { return a.status(c.name) == kStatusDisconnected; })) << c.name;
  }
}

// A dial whose thread cannot start is tried again on a later round of the dial loop.
TEST_F(Hostile, ADialWhoseThreadCannotStartIsTriedAgain) {
  NetNode b(specB(false), port);
  std::atomic<int> started{0};
  NodeSpec s = specA(false);
  NetNode a(s, port);
  a.pn->setThreadStarter(refusingStart(started, 0));  // A's first thread is its first dial of B
  startDialLoop(a.pn);
  EXPECT_TRUE(waitUntil([&] { return a.connected("B"); }));
  EXPECT_GE(started.load(), 2);
}

}  // namespace
}  // namespace tarnlink::engine::nettest
