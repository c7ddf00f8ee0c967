// This PC's network interfaces, for discovery's broadcast destinations and the list of own
// addresses. The arithmetic is pure (tested on tables); interfaces() asks the OS.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarnlink::net {

using IPv4 = std::array<uint8_t, 4>;

struct IfAddr {
  IPv4 ip{};
  IPv4 mask{};
};

struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool broadcast = false;   // the interface supports broadcast
  std::vector<IfAddr> v4;   // its IPv4 addresses (IPv4-mapped ones included), in the OS's order
};

// The interfaces in the OS's order (GetAdaptersAddresses / getifaddrs).
Result<std::vector<Interface>> interfaces();

// Each byte of the address OR the complement of the same mask byte: 192.168.1.23/24 -> .255.
IPv4 directedBroadcast(const IPv4& ip, const IPv4& mask);
std::string ipText(const IPv4& ip);

// Where one beacon goes: 255.255.255.255, then the directed broadcast of every IPv4 address of
// every interface that is up, not loopback and broadcast-capable, in interface order, not
// de-duplicated.
std::vector<std::string> broadcastAddrs(const std::vector<Interface>& ifs);
// The same for this PC's interfaces; only the limited broadcast when they cannot be listed.
std::vector<std::string> broadcastAddrs();

// The IPv4 addresses of every interface that is up and not loopback, as text, leaving out the
// link-local 169.254.x.x, in interface order.
std::vector<std::string> localIPv4s(const std::vector<Interface>& ifs);
std::vector<std::string> localIPv4s();

}  // namespace tarnlink::net
