// Discovery: every PC broadcasts a beacon every 3 s on the UDP port of its TCP listener and
// fills its `discovered` table from the beacons of the others. Beacons carry no secret and
// prove nothing; who may connect is decided by the security key in the handshake.
//
//   datagram: "TNLKB1" then the JSON {"id":..,"name":..,"version":..}, nothing else
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app.hpp"
#include "net/net.hpp"

namespace tarnlink::engine {

inline constexpr std::string_view kBeaconPrefix = "TNLKB1";
inline constexpr size_t kBeaconBuffer = 1500;  // one Ethernet payload
inline constexpr std::chrono::seconds kBeaconEvery{3};

struct Beacon {
  std::string ID, Name, Version;
};

// The datagram: prefix and JSON, keys in the order id, name, version.
std::string encodeBeacon(const Beacon& b);
// nullopt for a datagram shorter than the prefix, without it, or whose JSON does not decode
// (not an object, or a member of the wrong type).
std::optional<Beacon> decodeBeacon(std::span<const std::byte> datagram);

// Records a beacon that arrived from `ip` (takes the App lock): ignored when it is this PC's own
// or its cleaned name is empty. Returns the cleaned name when it was not in the table before
// (the caller logs it once), else "".
std::string noteBeacon(App& app, const Beacon& b, const std::string& ip, std::chrono::steady_clock::time_point now);

// The receiving task: reads datagrams until the socket fails after quit.
void receiveBeacons(App& app, net::UdpSocket& sock);
// The sending loop: starts the receiver on `spawn`, then sends a beacon to every address of
// `destinations` at the configured port every 3 s until quit (the first at once).
void runDiscovery(App& app, std::shared_ptr<net::UdpSocket> sock,
                  std::function<std::vector<std::string>()> destinations,
                  std::function<void(std::function<void()>)> spawn);

// runDiscovery on the App's tasks, sending to 255.255.255.255 and every directed broadcast.
void startDiscovery(App& app, std::shared_ptr<net::UdpSocket> sock);

}  // namespace tarnlink::engine
