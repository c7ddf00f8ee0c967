/*
 * Turns the operating system's interface list into broadcast destinations and own-address lists.
 * Both platform versions of interfaces() fill the same Interface records, with addresses and masks
 * reduced to four bytes in network order, and the list functions then filter those records without
 * further system calls. The overloads without arguments query the system anew on each call and
 * return a fixed result when that fails.
 */
#include "net/iface.hpp"

#include <cstring>

#include <fmt/format.h>

#include "net/sys.hpp"

#ifdef _WIN32
#include <iphlpapi.h>
#else
#include <ifaddrs.h>
#include <net/if.h>
#endif

namespace tarnlink::net {

IPv4 directedBroadcast(const IPv4& ip, const IPv4& mask) {
  IPv4 b;
  for (size_t i = 0; i < 4; ++i) b[i] = uint8_t(ip[i] | uint8_t(~mask[i]));
  return b;
}

std::string ipText(const IPv4& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

std::vector<std::string> broadcastAddrs(const std::vector<Interface>& ifs) {
  std::vector<std::string> out{"255.255.255.255"};
  for (const auto& i : ifs) {
    if (!i.up || i.loopback || !i.broadcast) continue;
    for (const auto& a : i.v4) out.push_back(ipText(directedBroadcast(a.ip, a.mask)));
  }
  return out;
}

std::vector<std::string> broadcastAddrs() {
  auto ifs = interfaces();
  if (!ifs) return {"255.255.255.255"};
  return broadcastAddrs(*ifs);
}

std::vector<std::string> localIPv4s(const std::vector<Interface>& ifs) {
  std::vector<std::string> out;
  for (const auto& i : ifs) {
    if (!i.up || i.loopback) continue;
    for (const auto& a : i.v4) {
      std::string t = ipText(a.ip);
      if (t.starts_with("169.254.")) continue;
      out.push_back(std::move(t));
    }
  }
  return out;
}

std::vector<std::string> localIPv4s() {
  auto ifs = interfaces();
  if (!ifs) return {};
  return localIPv4s(*ifs);
}

namespace {

// An IPv4 address, plain or IPv4-mapped IPv6 (::ffff:a.b.c.d); false for anything else.
bool v4Of(const sockaddr* sa, IPv4& out) {
  if (!sa) return false;
  if (sa->sa_family == AF_INET) {
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) != 0) return false;
    std::memcpy(out.data(), b + 12, 4);
    return true;
  }
  return false;
}

}  // namespace

#ifdef _WIN32

namespace {
IPv4 maskOfPrefix(unsigned bits) {
  IPv4 m{};
  for (unsigned i = 0; i < 4; ++i) {
    // The comparison keeps the unsigned subtraction from wrapping once the prefix is used up. With
    // 20 bits, b is 8, 8, 4, 0 and the low bytes of the shifts are 0xff, 0xff, 0xf0, 0x00, so the
    // mask is 255.255.240.0.
    unsigned b = bits > 8 * i ? std::min(8u, bits - 8 * i) : 0;
    m[i] = uint8_t(0xff00u >> b);
  }
  return m;
}

}  // namespace

Result<std::vector<Interface>> interfaces() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the needed size in `size`, and the next round allocates that much;
  // the list can grow in between, so this is tried up to four times.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return fail(Error(fmt::format("GetAdaptersAddresses: error {}", rc)));
  std::vector<Interface> out;
  for (auto* aa = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); aa; aa = aa->Next) {
    Interface i;
    i.name = aa->AdapterName ? aa->AdapterName : "";
    i.up = aa->OperStatus == IfOperStatusUp;
    i.loopback = aa->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    // Windows has no broadcast flag: every kind but loopback, point-to-point and tunnels has it.
    i.broadcast = !i.loopback && aa->IfType != IF_TYPE_PPP && aa->IfType != IF_TYPE_TUNNEL;
    for (auto* u = aa->FirstUnicastAddress; u; u = u->Next) {
      IfAddr a;
      if (!v4Of(u->Address.lpSockaddr, a.ip)) continue;
      unsigned prefix = u->OnLinkPrefixLength;
      // A mapped address counts its prefix over 128 bits, 96 of them ahead of the IPv4 part: /120
      // becomes /24.
      if (u->Address.lpSockaddr->sa_family == AF_INET6) prefix = prefix >= 96 ? prefix - 96 : 0;
      a.mask = maskOfPrefix(std::min(prefix, 32u));
      i.v4.push_back(a);
    }
    out.push_back(std::move(i));
  }
  return out;
}

#else

Result<std::vector<Interface>> interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return fail(sys::osError("getifaddrs", errno));
  std::vector<Interface> out;
  // getifaddrs lists an interface once per address, so entries are merged by name. The returned
  // reference holds only until the next push_back into `out`, so it must be fetched anew for each
  // entry.
  auto find = [&](const char* name) -> Interface& {
    for (auto& i : out)
      if (i.name == name) return i;
    out.push_back(Interface{name, false, false, false, {}});
    return out.back();
  };
  for (ifaddrs* p = head; p; p = p->ifa_next) {
    Interface& i = find(p->ifa_name);
    i.up = (p->ifa_flags & IFF_UP) != 0;
    i.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    i.broadcast = (p->ifa_flags & IFF_BROADCAST) != 0;
    IfAddr a;
    // ifa_addr may be null or of another family; the interface then stays in the list with its
    // flags but without this address.
    if (!v4Of(p->ifa_addr, a.ip)) continue;
    if (p->ifa_addr->sa_family == AF_INET) {
      if (!v4Of(p->ifa_netmask, a.mask)) continue;
    } else {
      // A mapped address with an IPv6 mask: its last four bytes are the IPv4 mask.
      if (!p->ifa_netmask || p->ifa_netmask->sa_family != AF_INET6) continue;
      const auto* m = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in6*>(p->ifa_netmask)->sin6_addr);
      std::memcpy(a.mask.data(), m + 12, 4);
    }
    i.v4.push_back(a);
  }
  ::freeifaddrs(head);
  return out;
}

#endif

}  // namespace tarnlink::net
