#include <gtest/gtest.h>

#include <future>

#include "engine/discovery.hpp"
#include "engine/peers.hpp"
#include "network/netnode.hpp"
#include "platform/headless/headless.hpp"
#include "proto/session.hpp"

namespace tarnlink::engine::nettest {
namespace {

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

class PeerNet : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().reset();
    port = sharedPort({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    ASSERT_NE(port, 0);
  }
  // A on 127.0.0.2 and B on 127.0.0.3, each with the other pinned.
  NodeSpec specA(bool dial = true) { return {"A", "127.0.0.2", {"A", "B"}, {{"B", "127.0.0.3"}}, key, true, dial}; }
  NodeSpec specB(bool dial = true) { return {"B", "127.0.0.3", {"A", "B"}, {{"A", "127.0.0.2"}}, key, true, dial}; }
  uint16_t port = 0;
  std::string key = "TEST-KEYS-ABCD-EFGH";
};

TEST_F(PeerNet, BothDialAtOnceKeepTheConnectionOfTheSmallerID) {
  NetNode a(specA(false), port), b(specB(false), port);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Task& fromA = a.dial("B", "127.0.0.3");
    const Task& fromB = b.dial("A", "127.0.0.2");
    // B's own dial ends (its connection loses) while A's stays.
    ASSERT_TRUE(waitUntil([&] { return fromB.done() && a.connected("B") && b.connected("A"); }));
    auto pa = a.peer("B"), pb = b.peer("A");
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->Initiator, "id-A");
    EXPECT_EQ(pb->Initiator, "id-A");
    EXPECT_FALSE(fromA.done());
    EXPECT_EQ(pa->ID, "id-B");
    EXPECT_EQ(pb->Version, "2.1.5");
    EXPECT_EQ(pa->Screen.Width, 1920);  // from B's greeting
    EXPECT_EQ(a.status("B"), "Connected");
    EXPECT_EQ(b.status("A"), "Connected");
    EXPECT_EQ(logCount("Disconnected"), 0);
    // End this round's connection without a trace in the next one.
    closeAllPeers(*a.app);
    // Both PCs log the end (after they unregister the peer) before the next round counts again.
    ASSERT_TRUE(waitUntil([&] {
      return fromA.done() && !a.connected("B") && !b.connected("A") && logCount("Disconnected") == 2;
    }));
    logger().reset();
  }
}

TEST_F(PeerNet, DialLoopConnectsPinnedMachines) {
  NetNode a(specA(), port), b(specB(), port);
  // A racing second connection, if any, is resolved once both dial loops sleep (they start no dial
  // from then on) and only the dial of the connection that stayed runs (the other one's has ended).
  ASSERT_TRUE(waitUntil([&] {
    return a.connected("B") && b.connected("A") && a.pn->dialLoopAsleep() && b.pn->dialLoopAsleep() &&
           int(a.dialing("B")) + int(b.dialing("A")) == 1;
  }));
  EXPECT_EQ(a.peer("B")->Initiator, b.peer("A")->Initiator);
  EXPECT_EQ(logCount("Connected to B (127.0.0.3) v2.1.5"), 1);
  EXPECT_EQ(logCount("Disconnected"), 0);
  base::MutexLock lk(a.app->mu);
  EXPECT_TRUE(a.app->pcs.dialing("B") || a.app->pcs.connected("B"));
}

// Closing the network (here while the supervisor closes it too, after quit) returns once every
// connection task has ended: the peer is unregistered and its end logged by then.
TEST_F(PeerNet, ClosingTheNetworkWaitsForItsConnectionTasks) {
  NetNode a(specA(), port), b(specB(false), port);
  ASSERT_TRUE(waitUntil([&] { return a.connected("B") && b.connected("A"); }));
  a.app->raiseQuit();  // the supervisor starts closing
  a.pn->close();
  EXPECT_FALSE(a.connected("B"));
  EXPECT_EQ(a.status("B"), "Disconnected");
  EXPECT_EQ(logCount("Disconnected from B"), 1);
  a.pn->close();  // a second call finds nothing left to do
}

// With every PC of its layout connected the dial loop sleeps; a PC that drops and a PC new to
// the layout each wake it, and the engine's end does too.
TEST_F(PeerNet, DialLoopSleepsWhileEveryPCIsConnectedAndWakesForAChange) {
  NetNode a({"A", "127.0.0.2", {"A", "B"}, {{"B", "127.0.0.3"}, {"C", "127.0.0.4"}}, key, true, true}, port);
  NetNode b(specB(false), port);
  NetNode c({"C", "127.0.0.4", {"A", "C"}, {{"A", "127.0.0.2"}}, key, true, false}, port);
  ASSERT_TRUE(waitUntil([&] { return a.connected("B") && a.pn->dialLoopAsleep(); }));
  closeAllPeers(*b.app);  // B lets the connection go; A dials it again after its back-off
  ASSERT_TRUE(waitUntil([&] { return logCount("Connected to B (127.0.0.3)") == 2 && a.pn->dialLoopAsleep(); }));
  {
    base::MutexLock lk(a.app->mu);
    a.app->cfg.Layout.push_back("C");
  }
  a.app->dialWake.notify();  // as the layout endpoint does
  ASSERT_TRUE(waitUntil([&] { return a.connected("C") && a.pn->dialLoopAsleep(); }));
  EXPECT_TRUE(a.connected("B"));
  a.stop();  // joins the dial loop: its sleep ends with the engine
}

// A second connection between two connected PCs: the one dialled by the smaller ID stays, and
// when the same PC dials again the newer one replaces the old.
TEST_F(PeerNet, DuplicateConnectionResolution) {
  struct Case {
    const char* name;
    bool firstByA;   // who dialled the registered connection
    bool secondByA;  // who dials the second one
    bool replaced;   // the second connection is the one that stays
  } cases[] = {
      {"smaller ID dialled first, larger dials again", true, false, false},
      {"larger ID dialled first, smaller dials again", false, true, true},
      {"the same PC dials again", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger().reset();
    NetNode a(specA(false), port), b(specB(false), port);
    auto dialFrom = [&](bool byA) -> const Task& {
      return byA ? a.dial("B", "127.0.0.3") : b.dial("A", "127.0.0.2");
    };
    const Task& first = dialFrom(c.firstByA);
    ASSERT_TRUE(waitUntil([&] { return a.connected("B") && b.connected("A"); }));
    auto oldA = a.peer("B"), oldB = b.peer("A");
    const Task& second = dialFrom(c.secondByA);
    if (c.replaced) {
      EXPECT_TRUE(waitUntil([&] { return a.peer("B") != oldA && a.peer("B") && b.peer("A") != oldB && b.peer("A"); }));
      EXPECT_TRUE(oldA->done.raised());
      EXPECT_TRUE(oldB->done.raised());
      if (auto p = a.peer("B")) {
        EXPECT_EQ(p->Initiator, c.secondByA ? "id-A" : "id-B");
      }
      EXPECT_TRUE(waitUntil([&] { return first.done(); }, 10s)) << "the replaced connection's task did not end";
      EXPECT_FALSE(second.done());
    } else {
      EXPECT_TRUE(waitUntil([&] { return second.done(); }, 10s)) << "the losing connection was kept";
      EXPECT_EQ(a.peer("B"), oldA);
      EXPECT_EQ(b.peer("A"), oldB);
      EXPECT_FALSE(oldA->done.raised());
    }
    EXPECT_TRUE(waitUntil([&] { return a.status("B") == "Connected" && b.status("A") == "Connected"; }));
    if (c.replaced) {
      // The side that replaces closes the old connection at once; the other side may see that
      // close a moment before it registers the new connection, and then reports the old one
      // gone once. Never more, and both end connected.
      EXPECT_LE(logCount("Disconnected"), 1);
    } else {
      EXPECT_EQ(logCount("Disconnected"), 0);
    }
    a.stop();
    b.stop();
  }
}

TEST_F(PeerNet, DifferentKeysShowMismatchOnBothSides) {
  NodeSpec sa = specA(), sb = specB();
  sb.key = "OTHR-KEYS-ABCD-EFGH";
  NetNode a(sa, port);
  auto b = std::make_unique<NetNode>(sb, port);
  ASSERT_TRUE(waitUntil([&] {
    return a.status("B") == "Security key doesn't match" && b->status("A") == "Security key doesn't match";
  }));
  EXPECT_FALSE(a.connected("B"));
  EXPECT_GE(logCount("Rejected 127.0.0.3: security key does not match"), 1);
  EXPECT_GE(logCount("Rejected 127.0.0.2: security key does not match"), 1);

  // B goes away: A's next dials fail, and the status stays.
  b.reset();
  a.pn->dialTask("B", "127.0.0.3", port);
  EXPECT_EQ(a.status("B"), "Security key doesn't match");
  // A machine without that status does get the dial failure.
  a.pn->dialTask("C", "127.0.0.9", port);
  EXPECT_EQ(a.status("C"), "Offline — can't reach 127.0.0.9");
}

// A pinned address that leads back to this PC: both ends of the connection see this PC's own ID in
// the other's greeting, refuse it and say so once, however often the dial repeats.
TEST_F(PeerNet, AGreetingWithThisPCsOwnIDIsRefusedAndLoggedOnce) {
  NetNode a(NodeSpec{"A", "127.0.0.2", {"A", "B"}, {{"B", "127.0.0.2"}}, key, true, false}, port);
  const std::string dialled = "Dialled B at 127.0.0.2:" + std::to_string(port) + " and reached this PC itself";
  const std::string accepted = "Refused a connection from 127.0.0.2: its greeting carries this PC's own ID";
  for (int round = 0; round < 3; ++round) {
    a.pn->dialTask("B", "127.0.0.2", port);  // returns once the connection has ended
    EXPECT_FALSE(a.connected("B"));
  }
  ASSERT_TRUE(waitUntil([&] { return logCount(accepted) == 1 && a.pn->pendingCount() == 0; }));
  EXPECT_EQ(logCount(dialled), 1);
  EXPECT_EQ(logCount(accepted), 1);
  EXPECT_EQ(logCount("Connected to"), 0);
}

// B has another key for a while (A shows the mismatch), then B is renamed to B2 and given the
// right key: once they connect, nothing A shows under the old name says otherwise, and the old
// name's discovery entry is gone.
TEST_F(PeerNet, ARenamedPCLeavesNoStaleStatusUnderItsOldName) {
  NetNode a(specA(), port), b(specB(), port);
  ASSERT_TRUE(waitUntil([&] { return a.connected("B") && b.connected("A"); }));
  noteBeacon(*a.app, Beacon{"id-B", "B", "2.1.5"}, "127.0.0.3", std::chrono::steady_clock::now());
  const std::string other = "OTHR-KEYS-ABCD-EFGH";
  applySecurityKey(*b.app, other, proto::DeriveMaster(other));
  closeAllPeers(*b.app);
  ASSERT_TRUE(waitUntil([&] { return a.status("B") == kStatusKeyMismatch; }, 20s));
  {
    base::MutexLock lk(b.app->mu);  // what renaming on the dashboard does
    b.app->cfg.MachineName = "B2";
    b.app->cfg.Layout = {"A", "B2"};
  }
  applySecurityKey(*b.app, key, proto::DeriveMaster(key));
  closeAllPeers(*b.app);
  ASSERT_TRUE(waitUntil([&] { return a.connected("B2"); }, 20s));
  EXPECT_EQ(a.status("B2"), kStatusConnected);
  EXPECT_NE(a.status("B"), kStatusKeyMismatch);
  base::MutexLock lk(a.app->mu);
  EXPECT_FALSE(a.app->pcs.heard("B"));
  EXPECT_FALSE(a.app->proven.count("B"));
  ASSERT_TRUE(a.app->proven.count("B2"));
  EXPECT_EQ(a.app->proven.at("B2").host, "127.0.0.3");
}

TEST_F(PeerNet, SilentPeerIsDroppedAndItsKeysReleased) {
  NetNode a(specA(), port), b(specB(), port);
  ASSERT_TRUE(waitUntil([&] { return a.connected("B") && b.connected("A"); }));
  // B takes control of A and holds a key down.
  {
    base::MutexLock lk(b.app->mu);
    b.app->enterRemote("A", geom::Dir::Left, 0.5);
  }
  b.peer("A")->send(proto::buildKey(0x41, 0x1e, 0));
  ASSERT_TRUE(waitUntil([&] {
    base::MutexLock lk(a.app->mu);
    return a.app->remote.controlledBy == "B" && a.app->remote.keys.count(0x41);
  }));
  a.plat.input.clearInjected();

  // B's sender stops; its connection stays open.
  auto silenced = std::chrono::steady_clock::now();
  b.peer("A")->queue.close();
  ASSERT_TRUE(waitUntil([&] { return a.status("B") == "Disconnected"; }, 20s));
  auto took = std::chrono::steady_clock::now() - silenced;
  EXPECT_GT(took, 6s) << "dropped before the idle time ran out";
  EXPECT_LT(took, 12s);
  std::printf("silent peer dropped after %.1f s\n", std::chrono::duration<double>(took).count());

  // The status is set as the peer is unregistered; its keys are released right after that.
  auto keyUp = [&] {
    for (const auto& r : a.plat.input.injected())
      if (r.kind == platform::InputRecord::Kind::Keyboard && r.vk == 0x41 && (r.flags & 2)) return true;
    return false;
  };
  EXPECT_TRUE(waitUntil(keyUp, 10s)) << "the held key was not released";
  base::MutexLock lk(a.app->mu);
  EXPECT_TRUE(a.app->remote.keys.empty());
  EXPECT_TRUE(a.app->remote.controlledBy.empty());
  EXPECT_EQ(logCount("Disconnected from B"), 1);
}

TEST_F(PeerNet, FocusedPeerGoneBringsTheCursorHome) {
  NetNode a(specA(), port);
  auto b = std::make_unique<NetNode>(specB(), port);
  ASSERT_TRUE(waitUntil([&] { return a.connected("B"); }));
  {
    base::MutexLock lk(a.app->mu);
    a.app->enterRemote("B", geom::Dir::Right, 0.5);
  }
  a.plat.input.setCursorPos(5, 5);
  b.reset();
  ASSERT_TRUE(waitUntil([&] {
    base::MutexLock lk(a.app->mu);
    return a.app->control.focus.empty();
  }));
  EXPECT_EQ(a.plat.input.cursor(), (std::pair<int32_t, int32_t>{960, 540}));
}

// A pair of sessions over loopback, for driving one peer's sender directly.
struct SessionPair {
  std::shared_ptr<net::Conn> dialled, accepted;
  std::shared_ptr<proto::Session> client, server;
};
// `farKey` is the accepting side's master key (the dialling side's is all zero).
SessionPair sessionPair(proto::Key farKey = {}) {
  SessionPair p;
  auto ln = net::listen("127.0.0.1", 0);
  EXPECT_TRUE(ln);
  auto c = net::dial("127.0.0.1", (*ln)->addr().port, 3000ms);
  auto s = (*ln)->accept();
  EXPECT_TRUE(c && s);
  p.dialled = std::move(*c);
  p.accepted = std::move(*s);
  proto::Key k{};
  auto cs = std::async(std::launch::async, [&] { return proto::ClientHandshake(p.dialled, k); });
  auto br = std::make_shared<BufferedStream>(p.accepted);
  std::byte magic[4];
  EXPECT_TRUE(readFull(*br, magic).ok());
  auto ss = proto::ServerHandshake(p.accepted, br, farKey);
  auto csr = cs.get();
  EXPECT_TRUE(ss && csr);
  p.client = std::move(*csr);
  p.server = std::move(*ss);
  return p;
}

TEST(PeerSender, RunsOfMovesCollapseToTheLast) {
  auto sp = sessionPair();
  Peer peer("B");
  peer.sess = sp.client;
  peer.conn = sp.dialled;
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(peer.send(proto::buildMove(i, i)));
  ASSERT_TRUE(peer.send(proto::buildButton(1, true)));
  ASSERT_TRUE(peer.send(proto::buildMove(6, 6)));
  ASSERT_TRUE(peer.send(proto::buildMove(7, 7)));
  std::thread sender([&] { runSender(peer); });

  std::vector<Message> got;
  sp.accepted->setReadDeadline(net::after(10s));
  for (int i = 0; i < 3; ++i) {
    auto m = sp.server->Recv();
    ASSERT_TRUE(m) << m.error().text();
    got.emplace_back(m->begin(), m->end());
  }
  EXPECT_EQ(got[0], proto::buildMove(5, 5));
  EXPECT_EQ(got[1], proto::buildButton(1, true));
  EXPECT_EQ(got[2], proto::buildMove(7, 7));
  // Nothing else was sent.
  sp.accepted->setReadDeadline(net::after(300ms));
  auto more = sp.server->Recv();
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().is(ErrTimeout));
  peer.close();
  sender.join();
}

// What a connection tells the engine, in order; the answer to a greeting is the test's.
class RecordedEvents final : public ConnectionEvents {
 public:
  explicit RecordedEvents(Greeted answer) : answer_(answer) {}
  proto::Hello greeting() override {
    calls.push_back("greeting");
    return proto::Hello{"id-A", "A", "2.1.5", proto::Screen{0, 0, 1920, 1080, {}}};
  }
  void onKeyProven() override { calls.push_back("proven"); }
  void onKeyMismatch() override { calls.push_back("mismatch"); }
  void onFileStream(const std::shared_ptr<proto::Session>&, const std::shared_ptr<net::Conn>&,
                    std::span<const std::byte> first) override {
    calls.push_back("file stream");
    fileStream.assign(first.begin(), first.end());
  }
  Greeted onGreeting(const std::shared_ptr<Peer>& peer) override {
    calls.push_back("greeted");
    greeted = peer;
    return answer_;
  }
  void onMessage(const std::shared_ptr<Peer>&, std::span<const std::byte> msg) override {
    calls.push_back("message");
    messages.emplace_back(msg.begin(), msg.end());
  }
  void onReadHandled() override { calls.push_back("handled"); }
  bool stillRegistered(const std::shared_ptr<Peer>&) override { return false; }
  void onClosed(const std::shared_ptr<Peer>& peer) override {
    calls.push_back("closed");
    closed = peer;
  }
  proto::Screen screen() override { return proto::Screen{0, 0, 1920, 1080, {}}; }  // the keep-alive's thread

  // Touched on the connection's thread only (the test's, which runs it).
  std::vector<std::string> calls;
  Message fileStream;
  std::vector<Message> messages;
  std::shared_ptr<Peer> greeted, closed;

 private:
  const Greeted answer_;
};

// The connection sends this PC's greeting, hands what the first frame is to the engine above it
// (and nothing more when that ends the connection), and closes the connection on every path.
TEST(PeerConnection, TellsTheEngineWhatTheFirstFrameIs) {
  using Greeted = ConnectionEvents::Greeted;
  const Message fileHeader{std::byte{proto::msgFileHeader}, std::byte{'x'}};
  const Message helloB = proto::buildHello(proto::Hello{"id-B", "B", "2.1.6", proto::Screen{0, 0, 800, 600, {}}});
  const Message unnamed = proto::buildHello(proto::Hello{"id-B", "", "2.1.6", {}});
  proto::Key otherKey{};
  otherKey[0] = std::byte{1};
  struct Case {
    const char* what;
    std::vector<Message> sent;  // by the other side after the greeting it read: the first, then the rest in one write
    Greeted answer;
    proto::Key farKey;
    bool farCloses;  // the other side closes after sending
    bool registered;
    std::vector<std::string> calls;  // without "handled"
  } cases[] = {
      {"file stream", {fileHeader}, Greeted::Registered, {}, false, false, {"greeting", "proven", "file stream"}},
      {"greeting without a name", {unnamed}, Greeted::Registered, {}, false, false, {"greeting", "proven"}},
      {"another key", {helloB}, Greeted::Registered, otherKey, false, false, {"greeting", "mismatch"}},
      {"refused", {helloB}, Greeted::Refused, {}, false, false, {"greeting", "proven", "greeted"}},
      {"connected elsewhere", {helloB}, Greeted::ConnectedElsewhere, {}, false, true,
       {"greeting", "proven", "greeted"}},
      {"registered, closed by the other side", {helloB, proto::buildPing()}, Greeted::Registered, {}, true, true,
       {"greeting", "proven", "greeted", "message", "closed"}},
      // An empty frame ends the connection; it comes in one read with the ping before it.
      {"registered, ended by an empty frame", {helloB, proto::buildPing(), {}}, Greeted::Registered, {}, false, true,
       {"greeting", "proven", "greeted", "message", "closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sp = sessionPair(c.farKey);
    auto events = std::make_shared<RecordedEvents>(c.answer);
    ThreadGroup threads;
    OneShot quit;
    std::optional<proto::Hello> heard;
    bool closedByUs = false;
    std::thread far([&] {
      sp.accepted->setReadDeadline(net::after(10s));
      if (auto m = sp.server->Recv(); m) heard = proto::decodeHello(*m);
      (void)sp.server->Send(c.sent.front());
      if (c.sent.size() > 1) (void)sp.server->SendBatch(std::span(c.sent).subspan(1));
      if (c.farCloses) return sp.server->Close();
      auto next = sp.server->Recv();  // ends once this side closed the connection
      closedByUs = !next && !next.error().is(ErrTimeout);
    });
    bool registered = Connection(sp.client, sp.dialled, "127.0.0.3:1", events, threads, quit).run();
    far.join();
    threads.joinAll();

    EXPECT_EQ(registered, c.registered);
    std::vector<std::string> calls;
    for (const auto& k : events->calls)
      if (k != "handled") calls.push_back(k);
    EXPECT_EQ(calls, c.calls);
    if (!c.farCloses) EXPECT_TRUE(closedByUs);
    if (c.farKey == proto::Key{}) {
      ASSERT_TRUE(heard);
      EXPECT_EQ(heard->Name, "A");
      EXPECT_EQ(heard->ID, "id-A");
    }
    if (c.sent.front() == fileHeader) EXPECT_EQ(events->fileStream, fileHeader);
    if (std::count(c.calls.begin(), c.calls.end(), "greeted")) {
      ASSERT_TRUE(events->greeted);
      EXPECT_EQ(events->greeted->Name, "B");
      EXPECT_EQ(events->greeted->ID, "id-B");
      EXPECT_EQ(events->greeted->Version, "2.1.6");
      EXPECT_EQ(events->greeted->Addr, "127.0.0.3:1");
      EXPECT_EQ(events->greeted->Screen, (proto::Screen{0, 0, 800, 600, {}}));
    }
    if (c.registered && c.answer == Greeted::Registered) {
      EXPECT_EQ(events->messages, std::vector<Message>{proto::buildPing()});
      EXPECT_EQ(events->closed, events->greeted);
      ASSERT_TRUE(events->closed);
      EXPECT_TRUE(events->closed->done.raised());
      // What the frames injected went to the system before the connection counted as closed.
      auto handled = std::find(events->calls.rbegin(), events->calls.rend(), "handled");
      auto message = std::find(events->calls.rbegin(), events->calls.rend(), "message");
      EXPECT_TRUE(handled < message) << "no onReadHandled after the last message";
    }
  }
}

// At shutdown the focus comes home first, queueing the key-ups and the leave for the peer; closing
// all peers right after must still send them rather than drop them with the connection.
TEST(PeerSender, CloseAllPeersSendsWhatIsStillQueued) {
  platform::headless::HeadlessPlatform plat;
  config::Config c;
  c.ID = "id-A";
  c.MachineName = "A";
  auto app = newApp(c, plat.platform);
  auto sp = sessionPair();
  auto peer = std::make_shared<Peer>("B");
  peer->sess = sp.client;
  peer->conn = sp.dialled;
  {
    base::MutexLock lk(app->mu);
    app->pcs.setPeer("B", peer);
  }
  std::jthread sender([&] { runSender(*peer); });
  std::vector<Message> queued = {proto::buildKey(65, 30, proto::keyUp), proto::buildButton(1, false),
                                 proto::buildLeave()};
  for (const auto& m : queued) ASSERT_TRUE(peer->send(m));
  closeAllPeers(*app);
  EXPECT_TRUE(peer->done.raised());

  sp.accepted->setReadDeadline(net::after(10s));
  for (const auto& want : queued) {
    auto m = sp.server->Recv();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(Message(m->begin(), m->end()), want);
  }
}

// With nothing queued and no write under way a message goes straight onto the connection from the
// producer's own thread: no sender task runs here at all.
TEST(PeerSender, AMessageGoesOutFromTheProducerWhenNothingWaits) {
  auto sp = sessionPair();
  Peer peer("B");
  peer.sess = sp.client;
  peer.conn = sp.dialled;
  peer.queue.attach(sp.client.get());
  ASSERT_TRUE(peer.send(proto::shortMove(3, 4)));
  ASSERT_TRUE(peer.send(proto::shortKey(65, 30, 0)));
  EXPECT_EQ(peer.queue.size(), 0u);
  sp.accepted->setReadDeadline(net::after(10s));
  for (const auto& want : {proto::buildMove(3, 4), proto::buildKey(65, 30, 0)}) {
    auto m = sp.server->Recv();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(Message(m->begin(), m->end()), want);
  }
  peer.close();
}

// Reads control messages until `n` have arrived or the read fails.
std::vector<Message> readMessages(SessionPair& sp, size_t n) {
  std::vector<Message> got;
  sp.accepted->setReadDeadline(net::after(20s));
  while (got.size() < n) {
    auto m = sp.server->Recv();
    if (!m) {
      ADD_FAILURE() << m.error().text() << " after " << got.size() << " of " << n;
      break;
    }
    got.emplace_back(m->begin(), m->end());
  }
  return got;
}

// Producers on several threads race each other and the sender task (direct writes, queued ones,
// the sender's batches): each producer's messages arrive in the order it sent them, and every
// message that send() took arrives exactly once.
TEST(PeerSender, RacingProducersKeepTheirOrderAndLoseNothing) {
  auto sp = sessionPair();
  Peer peer("B");
  peer.sess = sp.client;
  peer.conn = sp.dialled;
  std::thread sender([&] { runSender(peer); });
  constexpr int kThreads = 4, kEach = 3000;
  std::vector<std::vector<uint16_t>> taken(kThreads);
  {
    std::vector<std::jthread> producers;
    for (int t = 0; t < kThreads; ++t)
      producers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          if (peer.send(proto::shortKey(uint16_t(t), uint16_t(i), 0))) taken[t].push_back(uint16_t(i));
      });
  }
  size_t total = 0;
  for (auto& v : taken) total += v.size();
  ASSERT_GT(total, 0u);
  std::vector<std::vector<uint16_t>> got(kThreads);
  for (const auto& m : readMessages(sp, total)) {
    auto k = proto::decodeKey(m);
    ASSERT_TRUE(k);
    ASSERT_LT(k->VK, kThreads);
    got[k->VK].push_back(k->Scan);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], taken[t]) << "producer " << t;
  peer.close();
  sender.join();
}

// The other side stops reading: once the connection takes no more, a producer's message waits
// (the rest of a frame in the session, later ones in the queue) and the sender task writes it all,
// whole and in order, as soon as the other side reads again.
TEST(PeerSender, AWriteThatWouldBlockFallsBackToTheQueue) {
  auto sp = sessionPair();
  Peer peer("B");
  peer.sess = sp.client;
  peer.conn = sp.dialled;
  std::thread sender([&] { runSender(peer); });
  const std::string filler(64 * 1024, 'c');
  auto clip = [&](int i) { return proto::buildClipboard(std::to_string(i) + ":" + filler); };
  std::vector<int> taken;
  bool queued = false;
  for (int i = 0; i < 400 && !queued; ++i) {
    if (peer.send(clip(i))) taken.push_back(i);
    queued = peer.queue.size() > 0;
  }
  ASSERT_TRUE(queued) << "the connection never filled up";
  for (int i = 400; i < 420; ++i)
    if (peer.send(clip(i))) taken.push_back(i);
  auto got = readMessages(sp, taken.size());
  ASSERT_EQ(got.size(), taken.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], clip(taken[i])) << i;
  peer.close();
  sender.join();
}

TEST(PeerSender, CollapseTable) {
  auto mv = [](int x) { return proto::buildMove(x, 0); };
  auto bt = proto::buildButton(1, false);
  auto ping = proto::buildPing();
  struct Case {
    std::vector<Message> in, want;
  } cases[] = {
      {{mv(1)}, {mv(1)}},
      {{mv(1), mv(2), mv(3)}, {mv(3)}},
      {{mv(1), bt, mv(2)}, {mv(1), bt, mv(2)}},
      {{ping, mv(1), mv(2), ping, mv(3)}, {ping, mv(2), ping, mv(3)}},
      {{}, {}},
  };
  for (auto& c : cases) {
    auto b = c.in;
    collapseMoves(b);
    EXPECT_EQ(b, c.want);
  }
}

// Of two connections of one PC, both PCs keep the one that the smaller ID dialled; of two dialled
// by the same PC the newer one; a connection that already ended never stays.
TEST(PeerConnection, DuplicateRule) {
  struct Case {
    const char* held;
    bool heldEnded;
    const char* newer;
    bool keeps;
  } cases[] = {
      {"id-A", false, "id-B", true},   // the registered one was dialled by the smaller ID
      {"id-B", false, "id-A", false},  // the newer one was
      {"id-A", false, "id-A", false},  // the same PC dialled both
      {"id-A", true, "id-B", false},   // the registered one has ended
  };
  for (const auto& c : cases) {
    Peer held("B"), newer("B");
    held.Initiator = c.held;
    newer.Initiator = c.newer;
    if (c.heldEnded) held.close();
    EXPECT_EQ(Connection::keeps(held, newer), c.keeps) << c.held << (c.heldEnded ? " (ended) " : " ") << c.newer;
  }
}

// A PC's record holds its connection, its dial, what discovery heard and its status; clearing one
// leaves the others, and the record goes with the last of them.
TEST(PeerTableRecord, ClearingOnePartKeepsTheOthers) {
  PeerTable t;
  auto p = std::make_shared<Peer>("B");
  t.setPeer("B", p);
  t.setDialing("B", true);
  t.setHeard("B", Discovered{"10.0.0.2", "2.1.5", {}, "id-B", {}});
  t.setStatus("B", std::string(kStatusConnected));
  t.setStatus("C", "Offline");
  EXPECT_EQ(t.peer("B"), p);
  EXPECT_EQ(t.connectedCount(), 1u);
  EXPECT_EQ(t.heardCount(), 1u);
  EXPECT_EQ(t.connectedPeers(), std::vector<std::shared_ptr<Peer>>{p});

  t.setPeer("B", nullptr);
  EXPECT_FALSE(t.connected("B"));
  EXPECT_TRUE(t.dialing("B"));
  ASSERT_NE(t.heard("B"), nullptr);
  EXPECT_EQ(t.heard("B")->id, "id-B");
  EXPECT_TRUE(t.hasStatus("B", kStatusConnected));
  t.forgetHeard("B");
  t.setDialing("B", false);
  EXPECT_EQ(t.status("B"), kStatusConnected);
  t.setStatus("B", "");
  EXPECT_EQ(t.find("B"), nullptr);
  EXPECT_EQ(t.status("C"), "Offline");
  EXPECT_EQ(t.records().size(), 1u);

  // Clearing what a name never had makes no record.
  t.setPeer("D", nullptr);
  t.setDialing("D", false);
  t.forgetHeard("D");
  t.setStatus("D", "");
  EXPECT_EQ(t.find("D"), nullptr);
  EXPECT_FALSE(t.hasStatus("D", ""));
}

TEST(PeerSender, SendFailureClosesThePeer) {
  auto sp = sessionPair();
  Peer peer("B");
  peer.sess = sp.client;
  peer.conn = sp.dialled;
  sp.dialled->close();
  std::thread sender([&] { runSender(peer); });
  peer.send(proto::buildPing());
  ASSERT_TRUE(waitUntil([&] { return peer.done.raised(); }, 10s));
  sender.join();
}

TEST_F(PeerNet, LoopbackHttpGoesToTheHttpQueue) {
  NetNode a(specA(false), port);
  auto c = net::dial("127.0.0.2", port, 3000ms);
  ASSERT_TRUE(c) << c.error().text();
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE((*c)->write(bytes(req)).ok());
  auto got = std::async(std::launch::async, [&] { return a.pn->chan->Accept(); });
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  auto bc = got.get();
  ASSERT_TRUE(bc) << bc.error().text();
  // The bytes read to tell it apart come first.
  std::string seen(req.size(), '\0');
  (*bc)->setReadDeadline(net::after(5s));
  ASSERT_TRUE(readFull(**bc, std::as_writable_bytes(std::span(seen.data(), seen.size()))).ok());
  EXPECT_EQ(seen, req);
  EXPECT_TRUE((*bc)->remoteAddr().isLoopback());
  // Replies go straight back.
  ASSERT_TRUE((*bc)->write(bytes("HTTP/1.1 204 No Content\r\n\r\n")).ok());
  std::byte four[4];
  (*c)->setReadDeadline(net::after(5s));
  ASSERT_TRUE(readFull(**c, four).ok());

  // Closing the queue stops Accept.
  a.pn->chan->Close();
  auto after = a.pn->chan->Accept();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrClosed));
}

TEST_F(PeerNet, SilentClientIsClosedAfterEightSeconds) {
  NetNode a(specA(false), port);
  auto c = net::dial("127.0.0.2", port, 3000ms);
  ASSERT_TRUE(c) << c.error().text();
  auto start = std::chrono::steady_clock::now();
  (*c)->setReadDeadline(net::after(20s));
  std::byte buf[1];
  auto n = (*c)->read(buf);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrEOF) || n.error().text().find("reset") != std::string::npos) << n.error().text();
  EXPECT_GT(took, 7s);
  EXPECT_LT(took, 15s);
}

TEST_F(PeerNet, WrongMagicAndFileStreamsAreClosed) {
  NetNode a(specA(false), port);
  // A peer protocol opening with an unsupported version: closed without a session.
  auto c = net::dial("127.0.0.2", port, 3000ms);
  ASSERT_TRUE(c);
  std::string opening = "TNLK";
  opening += char(9);
  opening += std::string(32, 'r');
  ASSERT_TRUE((*c)->write(bytes(opening)).ok());
  (*c)->setReadDeadline(net::after(10s));
  std::byte buf[64];
  auto n = (*c)->read(buf);
  EXPECT_FALSE(n);
  EXPECT_FALSE(a.connected("B"));
}

}  // namespace
}  // namespace tarnlink::engine::nettest
