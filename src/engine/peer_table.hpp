// The engine's table of PCs: one record per cleaned machine name for every PC that is connected,
// being dialled, heard by discovery, or has a status to show. The App holds it as `pcs`, guarded
// by App::mu as a whole; a record that holds none of these goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/peer.hpp"

namespace tarnlink::engine {

// One source address of a name's beacons.
struct HeardAt {
  std::string ip;
  std::chrono::steady_clock::time_point seen{};
};
// How many distinct source addresses of one name's beacons are remembered: anyone can beacon any
// name, so the newest beacon alone would let a neighbour hide the real PC's address.
inline constexpr size_t kHeardMax = 4;

// A PC heard by discovery. Nothing in it is proven: a beacon carries no secret.
struct Discovered {
  std::string ip;       // the source of the newest beacon
  std::string version;  // as that beacon gave it
  std::chrono::steady_clock::time_point seen{};
  std::string id;              // the installation ID that beacon gave
  std::vector<HeardAt> heard;  // distinct sources of its beacons, newest first, at most kHeardMax
};

// Where a PC last proved the security key: the host of the connection that registered it (an IP,
// or the name it was dialled by), and the installation ID its greeting gave.
struct Proven {
  std::string host;
  std::string id;
};

// The sources of a name's beacons, newest first (an entry made without them has its newest one).
std::vector<HeardAt> heardOf(const Discovered& d);

// What the engine knows of one PC.
struct PcRecord {
  std::shared_ptr<Peer> peer;       // its registered connection; null while it has none
  bool dialing = false;             // a dial task for it runs
  std::optional<Discovered> heard;  // what discovery last heard of it
  std::string status;               // the status text shown for it; "" while it has none
  bool empty() const { return !peer && !dialing && !heard && status.empty(); }
};

class PeerTable {
 public:
  using Records = std::unordered_map<std::string, PcRecord>;

  // Every record by name, in no particular order.
  const Records& records() const { return recs_; }
  // The record of `name`, or null.
  const PcRecord* find(const std::string& name) const;

  // ---- registered connections ----
  // The registered connection of `name`, or null.
  std::shared_ptr<Peer> peer(const std::string& name) const;
  bool connected(const std::string& name) const { return peer(name) != nullptr; }
  // Every registered connection, and how many there are.
  std::vector<std::shared_ptr<Peer>> connectedPeers() const;
  size_t connectedCount() const;
  // Registers `p` as the connection of `name`; null unregisters it.
  void setPeer(const std::string& name, std::shared_ptr<Peer> p);

  // ---- dial tasks ----
  bool dialing(const std::string& name) const;
  void setDialing(const std::string& name, bool on);

  // ---- discovery ----
  // What discovery heard of `name`, or null.
  const Discovered* heard(const std::string& name) const;
  Discovered* heard(const std::string& name);
  void setHeard(const std::string& name, Discovered d);
  void forgetHeard(const std::string& name);
  // How many names discovery heard.
  size_t heardCount() const;

  // ---- status texts ----
  // The status text of `name` ("" when it has none).
  std::string status(const std::string& name) const;
  bool hasStatus(const std::string& name, std::string_view text) const;
  // Stores `text` as the status of `name`; "" forgets it.
  void setStatus(const std::string& name, std::string text);

 private:
  // Removes the record at `it` when it holds nothing.
  void prune(Records::iterator it);
  Records recs_;
};

}  // namespace tarnlink::engine
