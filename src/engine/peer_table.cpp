#include "engine/peer_table.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/version.hpp"
#include "engine/peers.hpp"
#include "net/net.hpp"
#include "proto/session.hpp"

namespace tarnlink::engine {

using namespace std::chrono;
using Clock = steady_clock;

// ---- PeerTable ---------------------------------------------------------------------------------

std::vector<HeardAt> heardOf(const Discovered& d) {
  if (!d.heard.empty()) return d.heard;
  return {HeardAt{d.ip, d.seen}};
}

const PcRecord* PeerTable::find(const std::string& name) const {
  auto it = recs_.find(name);
  return it == recs_.end() ? nullptr : &it->second;
}

void PeerTable::prune(Records::iterator it) {
  if (it != recs_.end() && it->second.empty()) recs_.erase(it);
}

std::shared_ptr<Peer> PeerTable::peer(const std::string& name) const {
  const PcRecord* r = find(name);
  return r ? r->peer : nullptr;
}

std::vector<std::shared_ptr<Peer>> PeerTable::connectedPeers() const {
  std::vector<std::shared_ptr<Peer>> out;
  for (const auto& [_, r] : recs_)
    if (r.peer) out.push_back(r.peer);
  return out;
}

size_t PeerTable::connectedCount() const {
  size_t n = 0;
  for (const auto& [_, r] : recs_)
    if (r.peer) ++n;
  return n;
}

void PeerTable::setPeer(const std::string& name, std::shared_ptr<Peer> p) {
  if (!p) {
    auto it = recs_.find(name);
    if (it == recs_.end()) return;
    it->second.peer.reset();
    return prune(it);
  }
  recs_[name].peer = std::move(p);
}

bool PeerTable::dialing(const std::string& name) const {
  const PcRecord* r = find(name);
  return r && r->dialing;
}

void PeerTable::setDialing(const std::string& name, bool on) {
  if (on) {
    recs_[name].dialing = true;
    return;
  }
  auto it = recs_.find(name);
  if (it == recs_.end()) return;
  it->second.dialing = false;
  prune(it);
}

const Discovered* PeerTable::heard(const std::string& name) const {
  const PcRecord* r = find(name);
  return r && r->heard ? &*r->heard : nullptr;
}

Discovered* PeerTable::heard(const std::string& name) {
  auto it = recs_.find(name);
  return it != recs_.end() && it->second.heard ? &*it->second.heard : nullptr;
}

void PeerTable::setHeard(const std::string& name, Discovered d) { recs_[name].heard = std::move(d); }

void PeerTable::forgetHeard(const std::string& name) {
  auto it = recs_.find(name);
  if (it == recs_.end()) return;
  it->second.heard.reset();
  prune(it);
}

size_t PeerTable::heardCount() const {
  size_t n = 0;
  for (const auto& [_, r] : recs_)
    if (r.heard) ++n;
  return n;
}

std::string PeerTable::status(const std::string& name) const {
  const PcRecord* r = find(name);
  return r ? r->status : std::string();
}

bool PeerTable::hasStatus(const std::string& name, std::string_view text) const {
  const PcRecord* r = find(name);
  return r && !r->status.empty() && r->status == text;
}

void PeerTable::setStatus(const std::string& name, std::string text) {
  if (!text.empty()) {
    recs_[name].status = std::move(text);
    return;
  }
  auto it = recs_.find(name);
  if (it == recs_.end()) return;
  it->second.status.clear();
  prune(it);
}

// ---- this PC's screen ---------------------------------------------------------------------------

proto::Screen currentScreen(App& app) {
  platform::ScreenMetrics m = app.plat.display->metrics();
  proto::Screen s;
  s.Left = m.left;
  s.Top = m.top;
  s.Width = m.width;
  s.Height = m.height;
  s.Monitors = app.enumMonitors().Monitors;
  return s;
}

// ---- status bookkeeping --------------------------------------------------------------------------

void setStatus(App& app, const std::string& name, const std::string& text) {
  base::MutexLock lk(app.mu);
  if (app.pcs.connected(name)) return;
  if (app.pcs.hasStatus(name, kStatusKeyMismatch)) return;
  app.pcs.setStatus(name, text);
}

namespace {

// Whether `host` is known to be `name`'s: its pinned address's host, where it last proved the key,
// the name it was dialled by, or, for a machine with neither a pinned nor a proven address, the
// only address its beacons came from lately.
bool hostIsOf(const App& app, const std::string& name, const std::string& host, bool dialled,
              Clock::time_point now) REQUIRES(app.mu) {
  bool anchored = false;
  if (auto it = app.cfg.Addresses.find(name); it != app.cfg.Addresses.end() && !it->second.empty()) {
    if (net::hostOf(it->second) == host) return true;
    anchored = true;
  }
  if (auto it = app.proven.find(name); it != app.proven.end()) {
    if (it->second.host == host) return true;
    anchored = true;
  }
  if (dialled && host == name) return true;
  if (anchored) return false;
  const Discovered* d = app.pcs.heard(name);
  if (!d) return false;
  bool heard = false;
  for (const auto& h : heardOf(*d)) {
    if (now - h.seen >= kDiscoveredFresh) continue;
    if (h.ip != host) return false;  // also beaconed from elsewhere: which one is the PC is unknown
    heard = true;
  }
  return heard;
}

}  // namespace

void noteKeyMismatch(App& app, const std::string& host, const std::string& dialled) {
  const auto now = Clock::now();
  base::MutexLock lk(app.mu);
  auto mark = [&](const std::string& name) REQUIRES(app.mu) {
    if (!app.pcs.connected(name) && hostIsOf(app, name, host, !dialled.empty(), now))
      app.pcs.setStatus(name, std::string(kStatusKeyMismatch));
  };
  if (!dialled.empty()) {
    mark(dialled);
    return;
  }
  std::vector<std::string> names;
  for (const auto& [name, r] : app.pcs.records())
    if (r.heard) names.push_back(name);
  for (const auto& [name, _] : app.cfg.Addresses) names.push_back(name);
  for (const auto& [name, _] : app.proven) names.push_back(name);
  for (const auto& name : names) mark(name);
}

void closeAllPeers(App& app) {
  std::vector<std::shared_ptr<Peer>> all;
  {
    base::MutexLock lk(app.mu);
    all = app.pcs.connectedPeers();
  }
  // What the shutdown queued last (key and button ups, the leave) still goes out: each sender
  // drains its closed queue and ends, within a short bound for a peer that no longer reads.
  for (auto& p : all) p->queue.close();
  auto until = steady_clock::now() + kCloseFlush;
  for (auto& p : all) p->senderEnded.waitFor(std::max(until - steady_clock::now(), steady_clock::duration::zero()));
  for (auto& p : all) p->close();
}

void applySecurityKey(App& app, const std::string& key, const MasterKey& master) {
  base::MutexLock lk(app.mu);
  app.cfg.SecurityKey = key;
  app.master = master;
  ++app.keyGen;
  std::vector<std::string> marked;
  for (const auto& [name, r] : app.pcs.records())
    if (r.status == kStatusKeyMismatch) marked.push_back(name);
  for (const auto& name : marked) app.pcs.setStatus(name, "");
}

void onPeerGone(App& app, const std::string& name) {
  bool moveCursor = false, release = false;
  Point p;
  {
    base::MutexLock lk(app.mu);
    if (app.control.focus == name) {
      app.control.sentKeys.clear();
      app.control.sentBtns.clear();
      p = app.returnLocal(geom::Dir::None, 0);
      moveCursor = true;
    }
    if (app.remote.controlledBy == name) {
      app.remote.controlledBy.clear();
      release = true;
    }
  }
  if (moveCursor) app.plat.input->setCursorPos(p.X, p.Y);
  if (release) app.releaseInjected();
}

namespace {

// A peer `name` with installation `id` just proved the key at `host` (dialled as `dialled`, or ""
// when it dialled this PC): remembered as where it is, and what the statuses said of that host
// or of that installation's other names no longer stands.
void notePeerProven(App& app, const std::string& name, const std::string& id, const std::string& host,
                    const std::string& dialled) REQUIRES(app.mu) {
  const auto now = Clock::now();
  auto mismatch = [&](const std::string& n) REQUIRES(app.mu) { return app.pcs.hasStatus(n, kStatusKeyMismatch); };
  // A mismatch seen at this host: the key holds there now (the PC had a wrong key, or another PC
  // named it at that address); a PC that is not this one shows as searching again.
  std::vector<std::string> stale;
  for (const auto& [n, r] : app.pcs.records())
    if (n != name && !r.peer && mismatch(n) && (n == dialled || hostIsOf(app, n, host, false, now)))
      stale.push_back(n);
  // This installation's other names: it was renamed, so what they held is gone.
  for (const auto& [n, r] : app.pcs.records())
    if (n != name && r.heard && r.heard->id == id) stale.push_back(n);
  for (const auto& [n, p] : app.proven)
    if (n != name && p.id == id) stale.push_back(n);
  for (const auto& n : stale) {
    if (mismatch(n)) app.pcs.setStatus(n, "");
    if (const Discovered* d = app.pcs.heard(n); d && d->id == id) app.pcs.forgetHeard(n);
    if (auto it = app.proven.find(n); it != app.proven.end() && it->second.id == id) app.proven.erase(it);
  }
  app.proven[name] = Proven{host, id};
}

}  // namespace

// ---- registration: the engine's side of a connection ---------------------------------------------

// What one connection tells the engine goes to its network and its App; the frames of one read
// gather what they inject in `injected`.
class PeerNetwork::Link final : public ConnectionEvents {
 public:
  Link(std::shared_ptr<PeerNetwork> pn, std::shared_ptr<net::Conn> conn, bool initiator, std::string addr,
       std::string dialled, uint64_t keyGen)
      : pn_(std::move(pn)),
        conn_(std::move(conn)),
        initiator_(initiator),
        addr_(std::move(addr)),
        dialled_(std::move(dialled)),
        keyGen_(keyGen) {}

  proto::Hello greeting() override { return pn_->greeting(); }
  void onKeyProven() override { pn_->settled(conn_); }
  void onKeyMismatch() override {
    std::string host = net::hostOf(addr_);
    logf("Rejected {}: security key does not match", host);
    noteKeyMismatch(pn_->app, host, dialled_);
  }
  void onFileStream(const std::shared_ptr<proto::Session>& sess, const std::shared_ptr<net::Conn>& conn,
                    std::span<const std::byte> first) override {
    // A file stream keyed with a key that has since been changed is not taken.
    if (pn_->app.fileReceiver && pn_->keyCurrent(keyGen_))
      pn_->app.fileReceiver->receiveFiles(sess, conn, Message(first.begin(), first.end()));
  }
  Greeted onGreeting(const std::shared_ptr<Peer>& peer) override {
    return pn_->registerPeer(peer, initiator_, addr_, dialled_, keyGen_);
  }
  void onMessage(const std::shared_ptr<Peer>& peer, std::span<const std::byte> msg) override {
    pn_->app.handleMessage(peer, msg, injected_);
  }
  void onReadHandled() override { pn_->app.flushInput(injected_); }
  bool stillRegistered(const std::shared_ptr<Peer>& peer) override { return pn_->isRegistered(peer); }
  void onClosed(const std::shared_ptr<Peer>& peer) override { pn_->unregister(peer); }
  proto::Screen screen() override { return currentScreen(pn_->app); }

 private:
  const std::shared_ptr<PeerNetwork> pn_;
  const std::shared_ptr<net::Conn> conn_;
  const bool initiator_;
  const std::string addr_, dialled_;
  const uint64_t keyGen_;
  InputBatch injected_;  // the connection's thread only
};

bool PeerNetwork::runPeer(std::shared_ptr<proto::Session> sess, std::shared_ptr<net::Conn> conn, bool initiator,
                          const std::string& addr, const std::string& dialled, uint64_t keyGen) {
  auto link = std::make_shared<Link>(shared_from_this(), conn, initiator, addr, dialled, keyGen);
  return Connection(std::move(sess), std::move(conn), addr, std::move(link), group_, app.quit).run();
}

proto::Hello PeerNetwork::greeting() {
  proto::Screen screen = currentScreen(app);
  proto::Hello mine;
  base::MutexLock lk(app.mu);
  mine.ID = app.cfg.ID;
  mine.Name = app.cfg.MachineName;
  mine.Version = kVersion;
  mine.Screen = screen;
  return mine;
}

bool PeerNetwork::keyCurrent(uint64_t keyGen) {
  base::MutexLock lk(app.mu);
  return app.keyGen == keyGen;
}

ConnectionEvents::Greeted PeerNetwork::registerPeer(const std::shared_ptr<Peer>& peer, bool initiator,
                                                    const std::string& addr, const std::string& dialled,
                                                    uint64_t keyGen) {
  using Greeted = ConnectionEvents::Greeted;
  const std::string& name = peer->Name;
  // This PC reached itself (a pinned address that leads back here), or another PC carries its ID
  // (a copied settings file): neither is a peer. Logged once per address, as the dialling repeats.
  {
    const std::string where = dialled.empty() ? net::hostOf(addr) : dialled + " " + addr;
    bool self = false, fresh = false;
    {
      base::MutexLock lk(app.mu);
      self = peer->ID == app.cfg.ID;
      if (self) fresh = reachedSelf.insert(where).second;
    }
    if (self) {
      if (fresh && dialled.empty())
        logf("Refused a connection from {}: its greeting carries this PC's own ID", where);
      else if (fresh)
        logf("Dialled {} at {} and reached this PC itself", dialled, addr);
      return Greeted::Refused;
    }
  }

  std::shared_ptr<Peer> old;
  {
    base::MutexLock lk(app.mu);
    // This PC reached itself; or the security key changed after this connection shook hands
    // (closing all peers may already have run): it holds the old key and must not stay.
    if (peer->ID == app.cfg.ID || app.keyGen != keyGen) return Greeted::Refused;
    peer->Initiator = initiator ? app.cfg.ID : peer->ID;
    if (auto held = app.pcs.peer(name)) {
      if (Connection::keeps(*held, *peer)) return Greeted::ConnectedElsewhere;
      old = std::move(held);
    }
    app.pcs.setPeer(name, peer);
    app.pcs.setStatus(name, std::string(kStatusConnected));
    notePeerProven(app, name, peer->ID, net::hostOf(addr), dialled);
    failed.erase(name);
    if (!dialled.empty()) failed.erase(dialled);
  }
  if (old) old->close();
  logf("Connected to {} ({}) v{}", name, net::hostOf(addr), outsideText(peer->Version));
  return Greeted::Registered;
}

bool PeerNetwork::isRegistered(const std::shared_ptr<Peer>& peer) {
  base::MutexLock lk(app.mu);
  return app.pcs.peer(peer->Name) == peer;
}

void PeerNetwork::unregister(const std::shared_ptr<Peer>& peer) {
  const std::string& name = peer->Name;
  bool gone = false;
  {
    base::MutexLock lk(app.mu);
    if (app.pcs.peer(name) == peer) {
      app.pcs.setPeer(name, nullptr);
      app.pcs.setStatus(name, std::string(kStatusDisconnected));
      gone = true;
    }
  }
  if (gone) {
    logf("Disconnected from {}", name);
    onPeerGone(app, name);
    app.dialWake.notify();
  }
}

}  // namespace tarnlink::engine
