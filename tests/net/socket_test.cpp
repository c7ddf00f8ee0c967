// The socket layer's contract. Both test binaries run this one file: natively over BSD sockets,
// and the Windows one over Winsock under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "common/socket_waits.hpp"
#include "net/net.hpp"

namespace tarnlink::net {
namespace {

using namespace std::chrono_literals;
using testkit::CallOnThread;
using testkit::SocketWaits;

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A connected pair over loopback: the dialled side and the accepted side.
struct Pair {
  std::unique_ptr<Listener> ln;
  std::unique_ptr<Conn> client, server;
};

Pair connectedPair(const std::string& host = "127.0.0.1") {
  Pair p;
  auto ln = listen(host, 0);
  EXPECT_TRUE(ln) << ln.error().text();
  if (!ln) return p;
  p.ln = std::move(*ln);
  auto c = dial(host, p.ln->addr().port, 3000ms);
  EXPECT_TRUE(c) << c.error().text();
  auto s = p.ln->accept();
  EXPECT_TRUE(s) << s.error().text();
  if (c) p.client = std::move(*c);
  if (s) p.server = std::move(*s);
  return p;
}

TEST(NetConn, RoundTripAndAddresses) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.client->remoteAddr(), p.server->localAddr());
  EXPECT_EQ(p.server->remoteAddr(), p.client->localAddr());
  EXPECT_EQ(p.client->remoteAddr().ip, "127.0.0.1");
  EXPECT_TRUE(p.server->remoteAddr().isLoopback());
  ASSERT_TRUE(p.client->setNoDelay().ok());

  ASSERT_TRUE(p.client->write(bytes("hello")).ok());
  std::byte buf[5];
  ASSERT_TRUE(readFull(*p.server, buf).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
}

TEST(NetConn, LargeWriteArrivesWhole) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  std::string big(8 << 20, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  auto writer = std::async(std::launch::async, [&] { return p.client->write(bytes(big)); });
  std::string got(big.size(), '\0');
  ASSERT_TRUE(readFull(*p.server, std::as_writable_bytes(std::span(got.data(), got.size()))).ok());
  EXPECT_TRUE(writer.get().ok());
  EXPECT_EQ(got, big);
}

TEST(NetConn, EOFWhenPeerCloses) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->write(bytes("ab")).ok());
  p.client->close();
  std::byte buf[4];
  std::byte two[2];
  ASSERT_TRUE(readFull(*p.server, two).ok());
  auto n = p.server->read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrEOF)) << n.error().text();
}

TEST(NetConn, UnexpectedEOFInTheMiddle) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->write(bytes("ab")).ok());
  p.client->close();
  std::byte four[4];
  Error e = readFull(*p.server, four);
  EXPECT_TRUE(e.is(ErrUnexpectedEOF)) << e.text();
}

TEST(NetConn, ReadDeadlines) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  std::byte buf[4];

  // Already passed: fails at once, even with data waiting.
  ASSERT_TRUE(p.client->write(bytes("x")).ok());
  p.server->setReadDeadline(Clock::now() - 1s);
  auto n = p.server->read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrTimeout));

  // Cleared: the waiting byte is read.
  p.server->setReadDeadline({});
  n = p.server->read(buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1u);

  // Near: times out, not before it.
  auto start = Clock::now();
  p.server->setReadDeadline(after(200ms));
  n = p.server->read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrTimeout)) << n.error().text();
  EXPECT_GE(Clock::now() - start, 190ms);

  // A timed-out connection still works.
  p.server->setReadDeadline(after(10s));
  ASSERT_TRUE(p.client->write(bytes("y")).ok());
  n = p.server->read(buf);
  ASSERT_TRUE(n) << n.error().text();
}

// The reader waits with no deadline; one set to now, from another thread, ends its wait.
TEST(NetConn, DeadlineMovedWhileBlocked) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  SocketWaits waits;
  CallOnThread<Error> reader([&] {
    std::byte buf[1];
    auto n = p.server->read(buf);
    return n ? Error() : n.error();
  });
  EXPECT_TRUE(waits.waitFor(reader.id(), Waiting::read));
  p.server->setReadDeadline(Clock::now());
  ASSERT_EQ(reader.result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(reader.result.get().is(ErrTimeout));
}

TEST(NetConn, CloseWakesBlockedReaderAndWriter) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  SocketWaits waits;
  CallOnThread<Error> reader([&] {
    std::byte buf[1];
    auto n = p.server->read(buf);
    return n ? Error() : n.error();
  });
  // The client never reads, so a big enough write blocks once the buffers are full.
  CallOnThread<Error> writer([&] {
    std::string chunk(1 << 20, 'z');
    Error e;
    while ((e = p.server->write(bytes(chunk))).ok()) {
    }
    return e;
  });
  EXPECT_TRUE(waits.waitFor(reader.id(), Waiting::read));
  EXPECT_TRUE(waits.waitFor(writer.id(), Waiting::write));
  p.server->close();
  ASSERT_EQ(reader.result.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(writer.result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(reader.result.get().is(ErrClosed));
  EXPECT_TRUE(writer.result.get().is(ErrClosed));

  // After close every call reports the closed connection, and a second close is harmless.
  p.server->close();
  std::byte buf[1];
  auto n = p.server->read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrClosed));
  EXPECT_TRUE(p.server->write(bytes("x")).is(ErrClosed));
}

// tryWrite takes what the socket has room for and comes back at once: 0 once the other side stops
// reading and the buffers are full (no deadline is set, so a call that waited would hang here).
TEST(NetConn, TryWriteTakesWhatFitsWithoutWaiting) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  const std::string chunk(1 << 20, 't');
  size_t sent = 0;
  bool full = false;
  for (int i = 0; i < 200 && !full; ++i) {
    auto n = p.server->tryWrite(bytes(chunk));
    ASSERT_TRUE(n) << n.error().text();
    sent += *n;
    full = *n == 0;
  }
  ASSERT_TRUE(full) << "the socket took " << sent << " bytes without filling up";
  // Everything it took arrives, and then there is room again.
  std::string got(sent, '\0');
  p.client->setReadDeadline(after(20s));
  ASSERT_TRUE(readFull(*p.client, std::as_writable_bytes(std::span(got.data(), got.size()))).ok());
  EXPECT_EQ(got.find_first_not_of('t'), std::string::npos);
  auto n = p.server->tryWrite(bytes("y"));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1u);
  p.server->close();
  auto closed = p.server->tryWrite(bytes("z"));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrClosed));
}

TEST(NetConn, WriteDeadlineWhenPeerDoesNotRead) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  p.server->setWriteDeadline(after(300ms));
  std::string chunk(1 << 20, 'z');
  Error e;
  for (int i = 0; i < 1000 && e.ok(); ++i) e = p.server->write(bytes(chunk));
  EXPECT_TRUE(e.is(ErrTimeout)) << e.text();
}

TEST(NetListener, SecondBindOfSameAddressRefused) {
  auto a = listen("127.0.0.1", 0);
  ASSERT_TRUE(a) << a.error().text();
  uint16_t port = (*a)->addr().port;
  ASSERT_NE(port, 0);
  auto b = listen("127.0.0.1", port);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().text().find("address already in use"), std::string::npos) << b.error().text();
  EXPECT_TRUE(b.error().is(ErrAddrInUse)) << b.error().text();
  // Other failures are not taken for a port in use.
  for (const char* host : {"999.1.1.1", "192.0.2.77"}) {
    auto bad = listen(host, port);
    ASSERT_FALSE(bad) << host;
    EXPECT_FALSE(bad.error().is(ErrAddrInUse)) << bad.error().text();
  }
  // Another loopback address may use the same port.
  auto c = listen("127.0.0.2", port);
  EXPECT_TRUE(c) << c.error().text();
  // After closing, the port can be taken again, even with a connection left in TIME_WAIT.
  {
    auto cl = dial("127.0.0.1", port, 3000ms);
    ASSERT_TRUE(cl);
    auto sv = (*a)->accept();
    ASSERT_TRUE(sv);
    (*sv)->close();  // the listening side closes first, so its port keeps TIME_WAIT
    std::byte buf[1];
    (void)(*cl)->read(buf);
  }
  (*a)->close();
  auto d = listen("127.0.0.1", port);
  EXPECT_TRUE(d) << d.error().text();
}

TEST(NetListener, AllAddressesExclusive) {
  auto a = listen("", 0);
  ASSERT_TRUE(a) << a.error().text();
  uint16_t port = (*a)->addr().port;
  // Also one address beside all of them; each refusal is told apart from other failures, so the
  // engine's message says the port is taken.
  for (std::string host : {"", "0.0.0.0", "127.0.0.1"}) {
    auto b = listen(host, port);
    EXPECT_FALSE(b) << "second listener on '" << host << "' allowed";
    if (!b) {
      EXPECT_TRUE(b.error().is(ErrAddrInUse)) << host << ": " << b.error().text();
    }
  }
  // Reachable over IPv4 loopback, and the peer shows as plain IPv4.
  auto c = dial("127.0.0.1", port, 3000ms);
  ASSERT_TRUE(c) << c.error().text();
  auto s = (*a)->accept();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->remoteAddr().ip, "127.0.0.1");
}

TEST(NetListener, CloseWakesBlockedAccept) {
  auto ln = listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  SocketWaits waits;
  CallOnThread<Error> acceptor([&] {
    auto c = (*ln)->accept();
    return c ? Error() : c.error();
  });
  EXPECT_TRUE(waits.waitFor(acceptor.id(), Waiting::accept));
  (*ln)->close();
  ASSERT_EQ(acceptor.result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(acceptor.result.get().is(ErrClosed));
}

TEST(NetDial, Failures) {
  // A port that nobody listens on: take a free one and close it again.
  uint16_t port;
  {
    auto ln = listen("127.0.0.1", 0);
    ASSERT_TRUE(ln);
    port = (*ln)->addr().port;
  }
  auto c = dial("127.0.0.1", port, 3000ms);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("connection refused"), std::string::npos) << c.error().text();

  auto bad = dial(std::string_view("no-port-here"), 3000ms);
  EXPECT_FALSE(bad);
  auto unknown = dial("name.that.does.not.exist.invalid", 1, 3000ms);
  EXPECT_FALSE(unknown);
}

// A resolver that hangs: the dial gives up at its time-out while the lookup is still stuck, and a
// name that resolves while there is time left still connects.
TEST(NetDial, TimeOutBoundsTheNameLookup) {
  auto ln = listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  const uint16_t port = (*ln)->addr().port;

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Shared with the lookup's thread, which is not joined and may end after this test.
  auto lookupEnded = std::make_shared<std::atomic<bool>>(false);
  setLookupHookForTests([released, lookupEnded](const std::string&) {
    released.wait_for(30s);
    *lookupEnded = true;
  });
  auto stuck = dial("localhost", port, 200ms);
  const bool endedBeforeTheDial = lookupEnded->load();
  release.set_value();
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().text().find("lookup localhost: i/o timeout"), std::string::npos) << stuck.error().text();
  EXPECT_FALSE(endedBeforeTheDial) << "the dial waited for the lookup";

  // Numeric addresses need no lookup, so a hanging resolver never delays them.
  std::promise<void> never;
  std::shared_future<void> blocked = never.get_future().share();
  auto lookups = std::make_shared<std::atomic<int>>(0);
  setLookupHookForTests([blocked, lookups](const std::string&) {
    ++*lookups;
    blocked.wait_for(30s);
  });
  auto numeric = dial("127.0.0.1", port, 3000ms);
  EXPECT_TRUE(numeric) << numeric.error().text();
  EXPECT_EQ(lookups->load(), 0);
  never.set_value();

  setLookupHookForTests({});
  auto named = dial("localhost", port, 3000ms);
  EXPECT_TRUE(named) << named.error().text();
}

TEST(NetDial, HostPortTextAndIPv6) {
  auto ln = listen("", 0);
  ASSERT_TRUE(ln) << ln.error().text();
  const auto port = std::to_string((*ln)->addr().port);
  auto c = dial(std::string_view("127.0.0.1:" + port), 3000ms);
  ASSERT_TRUE(c) << c.error().text();
  auto six = dial(std::string_view("[::1]:" + port), 3000ms);
  ASSERT_TRUE(six) << "no IPv6 loopback on this machine: " << six.error().text();
  auto s1 = (*ln)->accept();
  auto s2 = (*ln)->accept();
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ((*six)->remoteAddr().ip, "::1");
  EXPECT_EQ((*six)->remoteAddr().str(), "[::1]:" + port);
}

TEST(NetDial, FromAGivenAddress) {
  auto ln = listen("127.0.0.3", 0);
  ASSERT_TRUE(ln) << ln.error().text();
  auto c = dial("127.0.0.3", (*ln)->addr().port, 3000ms, "127.0.0.5");
  ASSERT_TRUE(c) << c.error().text();
  auto s = (*ln)->accept();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->remoteAddr().ip, "127.0.0.5");
  EXPECT_FALSE(dial("127.0.0.3", (*ln)->addr().port, 3000ms, "not-an-ip"));
}

TEST(NetUdp, RoundTripDeadlineAndClose) {
  auto a = bindUdp("127.0.0.1", 0);
  auto b = bindUdp("127.0.0.1", 0);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->sendTo(bytes("TNLKB1{}"), "127.0.0.1", (*b)->addr().port).ok());
  std::byte buf[1500];
  auto d = (*b)->recvFrom(buf, after(5s));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), d->size), "TNLKB1{}");
  EXPECT_EQ(d->from, (*a)->addr());

  auto t = (*b)->recvFrom(buf, after(100ms));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(ErrTimeout));

  SocketWaits waits;
  CallOnThread<Error> receiver([&] {
    auto r = (*b)->recvFrom(buf);
    return r ? Error() : r.error();
  });
  EXPECT_TRUE(waits.waitFor(receiver.id(), Waiting::receive));
  (*b)->close();
  ASSERT_EQ(receiver.result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(receiver.result.get().is(ErrClosed));
}

TEST(NetUdp, PortIsExclusive) {
  auto a = bindUdp("", 0);
  ASSERT_TRUE(a) << a.error().text();
  auto b = bindUdp("", (*a)->addr().port);
  EXPECT_FALSE(b);
}

TEST(NetUdp, BroadcastSendAllowed) {
  auto a = bindUdp("", 0);
  ASSERT_TRUE(a) << a.error().text();
  // Without SO_BROADCAST a datagram to a broadcast address fails with "permission denied". The
  // loopback network's own broadcast address needs no route out of the machine, so the datagram
  // comes back to the socket that sent it.
  Error e = (*a)->sendTo(bytes("x"), "127.255.255.255", (*a)->addr().port);
  ASSERT_TRUE(e.ok()) << e.text();
  std::byte buf[16];
  auto d = (*a)->recvFrom(buf, after(5s));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->size, 1u);
}

}  // namespace
}  // namespace tarnlink::net
