#include "engine/peers.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "config/config.hpp"
#include "proto/session.hpp"

namespace tarnlink::engine {

using namespace std::chrono;
using Clock = steady_clock;

// ---- the order of addresses ----------------------------------------------------------------------

std::vector<std::string> dialCandidates(const config::Config& cfg, const PeerTable& table,
                                        const std::unordered_map<std::string, Proven>& proven,
                                        const DialFailures& failed, const std::string& name, Clock::time_point now) {
  if (auto it = cfg.Addresses.find(name); it != cfg.Addresses.end() && !it->second.empty()) return {it->second};
  std::vector<std::string> out;
  auto add = [&](const std::string& a) {
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  if (auto it = proven.find(name); it != proven.end()) add(it->second.host);
  if (const Discovered* d = table.heard(name))
    for (const auto& h : heardOf(*d))
      if (now - h.seen < kDiscoveredFresh) add(h.ip);
  if (out.empty()) return {name};
  auto firstFailed = std::stable_partition(out.begin(), out.end(), [&](const std::string& a) { return !failed.count(a); });
  std::stable_sort(firstFailed, out.end(),
                   [&](const std::string& a, const std::string& b) { return failed.at(a) < failed.at(b); });
  return out;
}

std::string chooseDialAddress(const config::Config& cfg, const PeerTable& table, const std::string& name,
                              Clock::time_point now) {
  return dialCandidates(cfg, table, {}, {}, name, now).front();
}

std::string dialAddress(const std::string& addr, int port) {
  if (net::splitHostPort(addr)) return addr;
  if (addr.find(':') == std::string::npos) return addr + ":" + std::to_string(port);
  return "[" + addr + "]:" + std::to_string(port);
}

// ---- PeerNetwork: the dial loop --------------------------------------------------------------------

void PeerNetwork::setBackoff(const std::string& name, Clock::duration d) {
  base::MutexLock lk(app.mu);
  backoff[name] = app.clock.now() + d;
}

void PeerNetwork::dialLoop() {
  while (!app.quit.waitFor(kDialEvery)) {
    // Read before the pass, so a change made during it still wakes the sleep below.
    const uint64_t seen = app.dialWake.count();
    std::vector<std::pair<std::string, std::vector<std::string>>> work;
    bool missing = false;  // a machine of the layout is not connected
    int port;
    {
      base::MutexLock lk(app.mu);
      port = app.cfg.Port;
      auto now = app.clock.now();
      for (const auto& name : app.cfg.Layout) {
        if (name == app.cfg.MachineName || app.pcs.connected(name)) continue;
        missing = true;
        if (app.pcs.dialing(name)) continue;
        if (auto it = backoff.find(name); it != backoff.end() && it->second > now) continue;
        auto f = failed.find(name);
        auto addrs = dialCandidates(app.cfg, app.pcs, app.proven, f == failed.end() ? DialFailures{} : f->second,
                                    name, now);
        app.pcs.setDialing(name, true);
        work.emplace_back(name, std::move(addrs));
      }
    }
    for (auto& [name, addrs] : work) {
      if (group_.spawn([self = shared_from_this(), name, addrs, port] { self->dialTask(name, addrs, port); })) continue;
      base::MutexLock lk(app.mu);  // no thread for this dial: the next round tries again
      app.pcs.setDialing(name, false);
    }
    if (!missing && !app.quit.raised()) {
      dialAsleep_ = true;
      app.dialWake.waitPast(seen);
      dialAsleep_ = false;
    }
  }
}

void PeerNetwork::dialTask(const std::string& name, const std::string& addr, int port) {
  dialTask(name, std::vector<std::string>{addr}, port);
}

void PeerNetwork::dialTask(const std::string& name, const std::vector<std::string>& addrs, int port) {
  bool ran = false;
  for (const auto& addr : addrs) {
    if (app.quit.raised()) break;
    if (tryDial(name, addr, port)) {
      ran = true;
      break;
    }
    base::MutexLock lk(app.mu);
    auto& mine = failed[name];
    mine[addr] = app.clock.now();
    // Bounded, however many addresses beacons name: the one that failed longest ago goes.
    while (mine.size() > 2 * kHeardMax) {
      auto oldest = std::min_element(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
      mine.erase(oldest);
    }
  }
  setBackoff(name, ran ? kBackoffEnded : kBackoffDialFailed);
  base::MutexLock lk(app.mu);
  app.pcs.setDialing(name, false);
}

bool PeerNetwork::tryDial(const std::string& name, const std::string& addr, int port) {
  const std::string target = dialAddress(addr, port);
  auto c = net::dial(std::string_view(target), duration_cast<net::Duration>(kDialTimeout), dialFrom_);
  if (!c) {
    setStatus(app, name, std::string(kStatusOfflinePrefix) + addr);
    return false;
  }
  std::shared_ptr<net::Conn> conn = std::move(*c);
  track(conn);
  conn->setDeadline(net::after(kHandshakeTimeout));
  uint64_t gen = 0;
  proto::Key master = app.masterKey(gen);
  auto s = proto::ClientHandshake(conn, master);
  bool registered = false;
  if (!s) {
    conn->close();
  } else {
    (*s)->limitFirstFrame(kGreetingMax);  // the other side's greeting
    conn->setDeadline({});
    registered = runPeer(std::move(*s), conn, true, target, name, gen);
  }
  untrack(conn);
  return registered;
}

void startDialLoop(const std::shared_ptr<PeerNetwork>& pn) {
  pn->app.tasks.spawn([pn] { pn->dialLoop(); });
}

}  // namespace tarnlink::engine
