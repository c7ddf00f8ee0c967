// The socket layer on Winsock, under Wine.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/iface.hpp"
#include "net/net.hpp"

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
