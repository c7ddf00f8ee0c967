/*
 * Splits and joins host and port text and tells loopback addresses from others. The colons inside
 * an IPv6 address make the port separator ambiguous, so joining adds brackets around such a host,
 * and splitting requires them and strips them again. Ports stay text here: neither direction
 * checks that one is a number or even non-empty.
 */
#include <cstring>

#include <fmt/format.h>

#include "net/net.hpp"
#include "net/sys.hpp"

namespace tarnlink::net {

std::string Addr::str() const { return joinHostPort(ip, std::to_string(port)); }

bool Addr::isLoopback() const { return isLoopbackIP(ip); }

std::optional<HostPort> splitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80", `close` is 4, the host is the three characters from 1 and the port starts at
    // 6; a bare "[::1]" ends at the bracket and does not split.
    if (close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    auto host = s.substr(1, close - 1);
    auto port = s.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]:") != std::string_view::npos)
      return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // a bare IPv6 address
  if (s.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(s.substr(colon + 1))};
}

std::string hostOf(std::string_view addr) {
  auto hp = splitHostPort(addr);
  return hp ? hp->host : std::string(addr);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool isLoopbackIP(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(ip);
  unsigned char b[16];
  if (::inet_pton(AF_INET, s.c_str(), b) == 1) return b[0] == 127;
  if (::inet_pton(AF_INET6, s.c_str(), b) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, one, 16) == 0) return true;
    return std::memcmp(b, mapped, 12) == 0 && b[12] == 127;
  }
  return false;
}

}  // namespace tarnlink::net
