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
// Beacons prove nothing, so a neighbour can send any number of names: the table keeps at most
// this many PCs, forgetting the one heard from longest ago (never a PC of the layout).
inline constexpr size_t kDiscoveredMax = 256;
// At most this many "Found …" lines a minute (PCs of the layout are always named); the PCs found
// beyond them are counted in one line when the minute is over.
inline constexpr int kFoundLinesPerMinute = 10;

struct Beacon {
  std::string ID, Name, Version;
};

// The datagram: prefix and JSON, keys in the order id, name, version.
std::string encodeBeacon(const Beacon& b);
// nullopt for a datagram shorter than the prefix, without it, or whose JSON does not decode
// (not an object, or a member of the wrong type).
std::optional<Beacon> decodeBeacon(std::span<const std::byte> datagram);

// Records a beacon that arrived from `ip` (takes the App lock): ignored when it is this PC's own
// or its cleaned name is empty. The entry keeps the newest beacon and the last few distinct
// addresses its name was beaconed from. A new name of an installation already heard at that
// address (a rename) replaces the old name's entry; else a new name in a full table takes the
// place of the PC heard from longest ago that is not in the layout. Returns the cleaned name when it was not in the table
// before (the caller logs it once), else ""; `inLayout` tells whether that name is in the layout.
std::string noteBeacon(App& app, const Beacon& b, const std::string& ip, std::chrono::steady_clock::time_point now,
                       bool* inLayout = nullptr);

// The "Found …" lines of one receiver: at most kFoundLinesPerMinute a minute, the rest counted.
class FoundLines {
 public:
  // Whether the line for a new PC may be written now (a layout PC's always may).
  bool allow(std::chrono::steady_clock::time_point now, bool layoutPC);
  // The PCs held back in a minute that is over (then forgotten), or 0.
  uint64_t heldBack(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::time_point since_{};
  int written_ = 0;
  uint64_t held_ = 0;
};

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
