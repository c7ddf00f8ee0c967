#include "engine/discovery.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "net/iface.hpp"

namespace tarnlink::engine {

using namespace std::chrono;

std::string encodeBeacon(const Beacon& b) {
  nlohmann::ordered_json j;
  j["id"] = b.ID;
  j["name"] = b.Name;
  j["version"] = b.Version;
  return std::string(kBeaconPrefix) + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Beacon> decodeBeacon(std::span<const std::byte> d) {
  if (d.size() < kBeaconPrefix.size()) return std::nullopt;
  std::string_view s(reinterpret_cast<const char*>(d.data()), d.size());
  if (!s.starts_with(kBeaconPrefix)) return std::nullopt;
  auto j = nlohmann::json::parse(s.substr(kBeaconPrefix.size()), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Beacon b;
  auto field = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!field("id", b.ID) || !field("name", b.Name) || !field("version", b.Version)) return std::nullopt;
  return b;
}

namespace {

// Puts `ip` first among the sources of a name's beacons.
void noteHeard(std::vector<HeardAt>& heard, const std::string& ip, steady_clock::time_point now) {
  auto it = std::find_if(heard.begin(), heard.end(), [&](const HeardAt& h) { return h.ip == ip; });
  if (it == heard.end()) {
    if (heard.size() >= kHeardMax) heard.pop_back();  // the one heard from longest ago
    heard.insert(heard.begin(), HeardAt{ip, now});
  } else {
    it->seen = now;
    std::rotate(heard.begin(), it, it + 1);
  }
}

}  // namespace

std::string noteBeacon(App& app, const Beacon& b, const std::string& ip, steady_clock::time_point now,
                       bool* inLayout) {
  std::string name = config::cleanName(b.Name);
  base::MutexLock lk(app.mu);
  if (b.ID == app.cfg.ID || name.empty()) return "";
  auto layout = [&](const std::string& n) REQUIRES(app.mu) {
    return std::find(app.cfg.Layout.begin(), app.cfg.Layout.end(), n) != app.cfg.Layout.end();
  };
  if (Discovered* known = app.pcs.heard(name)) {
    Discovered& d = *known;
    d.ip = ip;
    d.version = b.Version;
    d.seen = now;
    d.id = b.ID;
    noteHeard(d.heard, ip, now);
    return "";
  }
  // The same installation at the same address under a new name was renamed: its old name goes.
  // (Only an entry of that very address: a beacon from elsewhere cannot remove another PC's.)
  if (!b.ID.empty()) {
    std::vector<std::string> renamed;
    for (const auto& [n, r] : app.pcs.records())
      if (r.heard && r.heard->id == b.ID && r.heard->ip == ip) renamed.push_back(n);
    for (const auto& n : renamed) app.pcs.forgetHeard(n);
  }
  if (app.pcs.heardCount() >= kDiscoveredMax) {
    const std::string* oldest = nullptr;
    steady_clock::time_point oldestSeen{};
    for (const auto& [n, r] : app.pcs.records())
      if (r.heard && (!oldest || r.heard->seen < oldestSeen) && !layout(n)) {
        oldest = &n;
        oldestSeen = r.heard->seen;
      }
    if (oldest) app.pcs.forgetHeard(std::string(*oldest));
  }
  app.pcs.setHeard(name, Discovered{ip, b.Version, now, b.ID, {HeardAt{ip, now}}});
  if (inLayout) *inLayout = layout(name);
  return name;
}

bool FoundLines::allow(steady_clock::time_point now, bool layoutPC) {
  if (now - since_ >= minutes(1)) {
    since_ = now;
    written_ = 0;
  }
  if (layoutPC) return true;
  if (written_ < kFoundLinesPerMinute) {
    ++written_;
    return true;
  }
  ++held_;
  return false;
}

uint64_t FoundLines::heldBack(steady_clock::time_point now) {
  if (held_ == 0 || now - since_ < minutes(1)) return 0;
  return std::exchange(held_, 0);
}

void receiveBeacons(App& app, net::UdpSocket& sock) {
  std::vector<std::byte> buf(kBeaconBuffer);
  FoundLines found;
  for (;;) {
    auto d = sock.recvFrom(buf);
    if (!d) {
      if (app.quit.raised() || d.error().is(ErrClosed)) return;
      if (app.quit.waitFor(milliseconds(100))) return;
      continue;
    }
    auto b = decodeBeacon(std::span(buf).first(d->size));
    if (!b) continue;
    const auto now = steady_clock::now();
    if (uint64_t n = found.heldBack(now)) logf("Found {} more PCs on the network", n);
    bool layoutPC = false;
    std::string fresh = noteBeacon(app, *b, d->from.ip, now, &layoutPC);
    if (!fresh.empty() && found.allow(now, layoutPC)) logf("Found {} on the network at {}", fresh, d->from.ip);
  }
}

void runDiscovery(App& app, std::shared_ptr<net::UdpSocket> sock, std::function<std::vector<std::string>()> destinations,
                  std::function<void(std::function<void()>)> spawn) {
  spawn([&app, sock] { receiveBeacons(app, *sock); });
  do {
    Beacon b;
    int port;
    {
      base::MutexLock lk(app.mu);
      b = Beacon{app.cfg.ID, app.cfg.MachineName, kVersion};
      port = app.cfg.Port;
    }
    std::string datagram = encodeBeacon(b);
    auto bytes = std::as_bytes(std::span(datagram.data(), datagram.size()));
    for (const auto& ip : destinations()) (void)sock->sendTo(bytes, ip, uint16_t(port));  // one failure stops no other
  } while (!app.quit.waitFor(kBeaconEvery));
}

void startDiscovery(App& app, std::shared_ptr<net::UdpSocket> sock) {
  app.tasks.spawn([&app, sock] {
    runDiscovery(
        app, sock, [] { return net::broadcastAddrs(); },
        [&app](std::function<void()> fn) { app.tasks.spawn(std::move(fn)); });
  });
}

}  // namespace tarnlink::engine
