#include <gtest/gtest.h>

#include "net/iface.hpp"
#include "net/net.hpp"

namespace tarnlink::net {
namespace {

TEST(NetAddr, SplitHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
    const char* hostOf;  // the host, or the whole text when it does not split
  } cases[] = {
      {"192.168.1.5:12950", true, "192.168.1.5", "12950", "192.168.1.5"},
      {"pc-2:80", true, "pc-2", "80", "pc-2"},
      {"[fe80::1]:12950", true, "fe80::1", "12950", "fe80::1"},
      {"[::1]:", true, "::1", "", "::1"},
      {"192.168.1.5", false, "", "", "192.168.1.5"},
      {"PC-2", false, "", "", "PC-2"},
      {"fe80::1", false, "", "", "fe80::1"},
      {"[fe80::1]", false, "", "", "[fe80::1]"},
      {"[fe80::1", false, "", "", "[fe80::1"},
      {"[a]:1:2", false, "", "", "[a]:1:2"},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.in);
    EXPECT_EQ(bool(hp), c.ok) << c.in;
    if (hp && c.ok) {
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    }
    EXPECT_EQ(hostOf(c.in), c.hostOf) << c.in;
  }
  EXPECT_EQ(joinHostPort("fe80::1", "5"), "[fe80::1]:5");
  EXPECT_EQ(joinHostPort("10.0.0.1", "5"), "10.0.0.1:5");
  EXPECT_EQ((Addr{"::1", 7}).str(), "[::1]:7");
}

TEST(NetAddr, Loopback) {
  for (auto ip : {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(isLoopbackIP(ip)) << ip;
  for (auto ip : {"10.0.0.1", "128.0.0.1", "::2", "::ffff:10.0.0.1", "", "localhost"})
    EXPECT_FALSE(isLoopbackIP(ip)) << ip;
}

TEST(NetIface, DirectedBroadcast) {
  struct Case {
    IPv4 ip, mask;
    const char* want;
  } cases[] = {
      {{192, 168, 1, 23}, {255, 255, 255, 0}, "192.168.1.255"},
      {{10, 1, 2, 3}, {255, 0, 0, 0}, "10.255.255.255"},
      {{172, 16, 5, 9}, {255, 255, 252, 0}, "172.16.7.255"},
      {{192, 168, 7, 130}, {255, 255, 255, 128}, "192.168.7.255"},
      {{192, 168, 7, 1}, {255, 255, 255, 255}, "192.168.7.1"},
      {{169, 254, 3, 4}, {255, 255, 0, 0}, "169.254.255.255"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipText(directedBroadcast(c.ip, c.mask)), c.want) << ipText(c.ip);
}

// Two adapters in different subnets, a link-local one, a loopback, one that is down and one
// without broadcast.
std::vector<Interface> sampleInterfaces() {
  return {
      {"lo", true, true, false, {{{127, 0, 0, 1}, {255, 0, 0, 0}}}},
      {"eth0", true, false, true, {{{192, 168, 1, 23}, {255, 255, 255, 0}}}},
      {"down0", false, false, true, {{{10, 9, 9, 9}, {255, 0, 0, 0}}}},
      {"wlan0", true, false, true, {{{10, 0, 5, 7}, {255, 255, 0, 0}}, {{169, 254, 1, 2}, {255, 255, 0, 0}}}},
      {"tun0", true, false, false, {{{172, 20, 0, 2}, {255, 255, 255, 0}}}},
  };
}

TEST(NetIface, BroadcastDestinations) {
  EXPECT_EQ(broadcastAddrs(sampleInterfaces()),
            (std::vector<std::string>{"255.255.255.255", "192.168.1.255", "10.0.255.255", "169.254.255.255"}));
  EXPECT_EQ(broadcastAddrs(std::vector<Interface>{}), (std::vector<std::string>{"255.255.255.255"}));
}

TEST(NetIface, OwnAddressesLeaveOutLinkLocal) {
  EXPECT_EQ(localIPv4s(sampleInterfaces()), (std::vector<std::string>{"192.168.1.23", "10.0.5.7", "172.20.0.2"}));
}

TEST(NetIface, LiveListHasNoLoopbackOrLinkLocal) {
  auto ifs = interfaces();
  ASSERT_TRUE(ifs) << ifs.error().text();
  bool sawLoopback = false;
  for (const auto& i : *ifs) sawLoopback |= i.loopback;
  EXPECT_TRUE(sawLoopback) << "the loopback interface is missing from the list";
  for (const auto& ip : localIPv4s()) {
    EXPECT_FALSE(ip.starts_with("127.")) << ip;
    EXPECT_FALSE(ip.starts_with("169.254.")) << ip;
  }
  auto b = broadcastAddrs();
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.front(), "255.255.255.255");
}

}  // namespace
}  // namespace tarnlink::net
