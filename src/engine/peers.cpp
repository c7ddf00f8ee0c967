#include "engine/peers.hpp"

#include <algorithm>
#include <cstring>

#include "base/log.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "proto/session.hpp"

namespace tarnlink::engine {

using namespace std::chrono;
using Clock = steady_clock;

// ---- Peer ----------------------------------------------------------------------------------------

void Peer::close() {
  std::call_once(closeOnce_, [this] {
    done.raise();
    queue.close();
    if (sess)
      sess->Close();
    else if (conn)
      conn->close();
  });
}

// ---- ChanListener --------------------------------------------------------------------------------

Result<std::unique_ptr<BufConn>> ChanListener::Accept() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_ || !ch_.empty(); });
  if (done_) return fail(ErrClosed);
  auto c = std::move(ch_.front());
  ch_.pop_front();
  cv_.notify_all();  // room for a waiting acceptor
  return c;
}

std::unique_ptr<Stream> ChanListener::acceptStream() {
  auto c = Accept();
  if (!c) return nullptr;
  return std::move(*c);
}

void ChanListener::Close() {
  std::deque<std::unique_ptr<BufConn>> left;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    left.swap(ch_);
    cv_.notify_all();
  }
  for (auto& c : left) c->close();
}

bool ChanListener::put(std::unique_ptr<BufConn> c) {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_ || ch_.size() < kCapacity; });
    if (!done_) {
      ch_.push_back(std::move(c));
      cv_.notify_all();
      return true;
    }
  }
  c->close();
  return false;
}

// ---- pure pieces ---------------------------------------------------------------------------------

namespace {

// The sources of a name's beacons, newest first (an entry made without them has its newest one).
std::vector<HeardAt> heardOf(const Discovered& d) {
  if (!d.Heard.empty()) return d.Heard;
  return {HeardAt{d.IP, d.Seen}};
}

}  // namespace

std::vector<std::string> dialCandidates(const config::Config& cfg,
                                        const std::unordered_map<std::string, Discovered>& discovered,
                                        const std::unordered_map<std::string, Proven>& proven,
                                        const DialFailures& failed, const std::string& name, Clock::time_point now) {
  if (auto it = cfg.Addresses.find(name); it != cfg.Addresses.end() && !it->second.empty()) return {it->second};
  std::vector<std::string> out;
  auto add = [&](const std::string& a) {
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  if (auto it = proven.find(name); it != proven.end()) add(it->second.Host);
  if (auto it = discovered.find(name); it != discovered.end())
    for (const auto& h : heardOf(it->second))
      if (now - h.Seen < kDiscoveredFresh) add(h.IP);
  if (out.empty()) return {name};
  auto firstFailed = std::stable_partition(out.begin(), out.end(), [&](const std::string& a) { return !failed.count(a); });
  std::stable_sort(firstFailed, out.end(),
                   [&](const std::string& a, const std::string& b) { return failed.at(a) < failed.at(b); });
  return out;
}

std::string chooseDialAddress(const config::Config& cfg, const std::unordered_map<std::string, Discovered>& discovered,
                              const std::string& name, Clock::time_point now) {
  return dialCandidates(cfg, discovered, {}, {}, name, now).front();
}

std::string dialAddress(const std::string& addr, int port) {
  if (net::splitHostPort(addr)) return addr;
  if (addr.find(':') == std::string::npos) return addr + ":" + std::to_string(port);
  return "[" + addr + "]:" + std::to_string(port);
}

void collapseMoves(std::vector<Message>& batch) {
  if (batch.size() < 2) return;
  auto isMove = [](const Message& m) { return !m.empty() && uint8_t(m[0]) == proto::msgMove; };
  std::vector<Message> out;
  out.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    if (isMove(batch[i]) && i + 1 < batch.size() && isMove(batch[i + 1])) continue;
    out.push_back(std::move(batch[i]));
  }
  batch.swap(out);
}

void runSender(Peer& peer) {
  struct Ended {
    Peer& p;
    ~Ended() { p.senderEnded.raise(); }
  } ended{peer};
  if (peer.conn) (void)peer.conn->setNoDelay(true);  // best effort: without it small messages only wait longer
  if (!peer.sess) return;
  peer.queue.attach(peer.sess.get());
  std::vector<Message> batch;
  for (;;) {
    bool flushFirst = false;
    if (!peer.queue.next(batch, flushFirst)) {
      if (peer.queue.failed()) peer.close();
      return;
    }
    if (peer.done.raised()) return;
    collapseMoves(batch);
    // Written in pieces of about 64 KiB, each within its own write deadline.
    if (peer.conn) peer.conn->setWriteDeadline(net::after(kWriteTimeout));
    Error e = flushFirst ? peer.sess->flush() : Error{};
    for (size_t at = 0; !e && at < batch.size();) {
      size_t end = at, bytes = 0;
      while (end < batch.size() && (end == at || bytes + batch[end].size() <= kSenderPiece)) bytes += batch[end++].size();
      if (peer.conn) peer.conn->setWriteDeadline(net::after(kWriteTimeout));
      e = peer.sess->SendBatch(std::span(batch).subspan(at, end - at));
      at = end;
    }
    peer.queue.finished(!e);
    if (e) {
      peer.close();
      return;
    }
  }
}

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
  if (app.peers.count(name)) return;
  if (auto it = app.status.find(name); it != app.status.end() && it->second == kStatusKeyMismatch) return;
  app.status[name] = text;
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
    if (it->second.Host == host) return true;
    anchored = true;
  }
  if (dialled && host == name) return true;
  if (anchored) return false;
  auto it = app.discovered.find(name);
  if (it == app.discovered.end()) return false;
  bool heard = false;
  for (const auto& h : heardOf(it->second)) {
    if (now - h.Seen >= kDiscoveredFresh) continue;
    if (h.IP != host) return false;  // also beaconed from elsewhere: which one is the PC is unknown
    heard = true;
  }
  return heard;
}

}  // namespace

void noteKeyMismatch(App& app, const std::string& host, const std::string& dialled) {
  const auto now = Clock::now();
  base::MutexLock lk(app.mu);
  auto mark = [&](const std::string& name) REQUIRES(app.mu) {
    if (!app.peers.count(name) && hostIsOf(app, name, host, !dialled.empty(), now))
      app.status[name] = std::string(kStatusKeyMismatch);
  };
  if (!dialled.empty()) {
    mark(dialled);
    return;
  }
  std::vector<std::string> names;
  for (const auto& [name, _] : app.discovered) names.push_back(name);
  for (const auto& [name, _] : app.cfg.Addresses) names.push_back(name);
  for (const auto& [name, _] : app.proven) names.push_back(name);
  for (const auto& name : names) mark(name);
}

void closeAllPeers(App& app) {
  std::vector<std::shared_ptr<Peer>> all;
  {
    base::MutexLock lk(app.mu);
    for (auto& [_, p] : app.peers) all.push_back(p);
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
  std::erase_if(app.status, [](const auto& e) { return e.second == kStatusKeyMismatch; });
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
  auto mismatch = [&](const std::string& n) REQUIRES(app.mu) {
    auto it = app.status.find(n);
    return it != app.status.end() && it->second == kStatusKeyMismatch;
  };
  // A mismatch seen at this host: the key holds there now (the PC had a wrong key, or another PC
  // named it at that address); a PC that is not this one shows as searching again.
  std::vector<std::string> stale;
  for (const auto& [n, _] : app.status)
    if (n != name && !app.peers.count(n) && mismatch(n) && (n == dialled || hostIsOf(app, n, host, false, now)))
      stale.push_back(n);
  // This installation's other names: it was renamed, so what they held is gone.
  for (const auto& [n, d] : app.discovered)
    if (n != name && d.ID == id) stale.push_back(n);
  for (const auto& [n, p] : app.proven)
    if (n != name && p.ID == id) stale.push_back(n);
  for (const auto& n : stale) {
    if (mismatch(n)) app.status.erase(n);
    if (auto it = app.discovered.find(n); it != app.discovered.end() && it->second.ID == id) app.discovered.erase(it);
    if (auto it = app.proven.find(n); it != app.proven.end() && it->second.ID == id) app.proven.erase(it);
  }
  app.proven[name] = Proven{host, id};
}

}  // namespace

// ---- PeerNetwork ---------------------------------------------------------------------------------

PeerNetwork::PeerNetwork(App& a, std::shared_ptr<net::Listener> ln)
    : app(a), listener(std::move(ln)), chan(std::make_shared<ChanListener>(listener->addr())) {
  // A listener on one address (several engines on one machine, in tests) dials from it too, so
  // that the other side sees the address it knows this PC by.
  const std::string& ip = listener->addr().ip;
  if (ip != "0.0.0.0" && ip != "::") dialFrom_ = ip;
}

void PeerNetwork::track(const std::shared_ptr<net::Conn>& c) {
  bool closing;
  {
    std::lock_guard lk(connMu_);
    closing = closing_;
    if (!closing) conns_.insert(c);
  }
  if (closing) c->close();
}

void PeerNetwork::untrack(const std::shared_ptr<net::Conn>& c) {
  std::lock_guard lk(connMu_);
  conns_.erase(c);
}

void PeerNetwork::setBackoff(const std::string& name, Clock::duration d) {
  base::MutexLock lk(app.mu);
  backoff[name] = Clock::now() + d;
}

bool PeerNetwork::layoutAddress(const std::string& ip) {
  base::MutexLock lk(app.mu);
  for (const auto& name : app.cfg.Layout) {
    if (name == app.cfg.MachineName) continue;
    if (auto it = app.cfg.Addresses.find(name); it != app.cfg.Addresses.end() && net::hostOf(it->second) == ip)
      return true;
    if (auto it = app.discovered.find(name); it != app.discovered.end() && it->second.IP == ip) return true;
    if (auto it = app.proven.find(name); it != app.proven.end() && it->second.Host == ip) return true;
  }
  return false;
}

bool PeerNetwork::admit(const std::shared_ptr<net::Conn>& c) {
  const std::string ip = c->remoteAddr().ip;
  const bool reserved = layoutAddress(ip);
  std::shared_ptr<net::Conn> displaced;
  bool ok = true;
  {
    std::lock_guard lk(connMu_);
    auto& mine = pendingByIP_[ip];
    if (mine.size() >= kPendingPerAddress) {
      // The oldest from this address gives way: a stalled one never keeps out the newest.
      displaced = std::move(mine.front());
      mine.pop_front();
      pendingIP_.erase(displaced.get());
    } else if (pendingIP_.size() >= kPendingMax + (reserved ? kPendingReserve : 0)) {
      ok = false;
    }
    if (ok) {
      mine.push_back(c);
      pendingIP_.emplace(c.get(), ip);
    } else if (mine.empty()) {
      pendingByIP_.erase(ip);
    }
  }
  if (displaced) displaced->close();
  if (!ok) c->close();
  return ok;
}

void PeerNetwork::settled(const std::shared_ptr<net::Conn>& c) {
  std::lock_guard lk(connMu_);
  auto it = pendingIP_.find(c.get());
  if (it == pendingIP_.end()) return;
  auto q = pendingByIP_.find(it->second);
  if (q != pendingByIP_.end()) {
    std::erase(q->second, c);
    if (q->second.empty()) pendingByIP_.erase(q);
  }
  pendingIP_.erase(it);
}

size_t PeerNetwork::pendingCount() {
  std::lock_guard lk(connMu_);
  return pendingIP_.size();
}

size_t PeerNetwork::pendingFrom(const std::string& ip) {
  std::lock_guard lk(connMu_);
  auto it = pendingByIP_.find(ip);
  return it == pendingByIP_.end() ? 0 : it->second.size();
}

void PeerNetwork::serveTCP() {
  for (;;) {
    auto c = listener->accept();
    if (!c) {
      if (c.error().is(ErrClosed) || app.quit.raised()) return;
      if (app.quit.waitFor(milliseconds(200))) return;
      continue;
    }
    std::shared_ptr<net::Conn> conn = std::move(*c);
    if (!admit(conn)) continue;
    track(conn);
    if (!group_.spawn([self = shared_from_this(), conn] {
          self->sniff(conn);
          self->settled(conn);
          self->untrack(conn);
        })) {
      // No thread for it now (the system is out of threads or memory): drop this connection and
      // give the system a moment, but keep accepting.
      settled(conn);
      untrack(conn);
      conn->close();
      if (app.quit.waitFor(milliseconds(200))) return;
    }
  }
}

void PeerNetwork::sniff(std::shared_ptr<net::Conn> conn) {
  conn->setReadDeadline(net::after(kSniffTimeout));
  auto br = std::make_shared<BufferedStream>(conn, 4096);
  auto head = br->peek(4);
  if (!head) {
    conn->close();
    return;
  }
  if (std::memcmp(head->data(), proto::kMagic.data(), 4) == 0) {
    br->discard(4);
    uint64_t gen = 0;
    proto::Key master = app.masterKey(gen);
    auto s = proto::ServerHandshake(conn, br, master);
    if (!s) {
      conn->close();
      return;
    }
    (*s)->limitFirstFrame(kGreetingMax, firstFrames_);
    runPeer(std::move(*s), conn, false, conn->remoteAddr().str(), "", gen);
    return;
  }
  if (!conn->remoteAddr().isLoopback()) {
    conn->close();  // not ours to answer
    return;
  }
  settled(conn);
  conn->setReadDeadline({});
  chan->put(std::make_unique<BufConn>(conn, br));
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
      auto now = Clock::now();
      for (const auto& name : app.cfg.Layout) {
        if (name == app.cfg.MachineName || app.peers.count(name)) continue;
        missing = true;
        if (app.dialing.count(name)) continue;
        if (auto it = backoff.find(name); it != backoff.end() && it->second > now) continue;
        auto f = failed.find(name);
        auto addrs = dialCandidates(app.cfg, app.discovered, app.proven, f == failed.end() ? DialFailures{} : f->second,
                                    name, now);
        app.dialing[name] = true;
        work.emplace_back(name, std::move(addrs));
      }
    }
    for (auto& [name, addrs] : work) {
      if (group_.spawn([self = shared_from_this(), name, addrs, port] { self->dialTask(name, addrs, port); })) continue;
      base::MutexLock lk(app.mu);  // no thread for this dial: the next round tries again
      app.dialing.erase(name);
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
    mine[addr] = Clock::now();
    // Bounded, however many addresses beacons name: the one that failed longest ago goes.
    while (mine.size() > 2 * kHeardMax) {
      auto oldest = std::min_element(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
      mine.erase(oldest);
    }
  }
  setBackoff(name, ran ? kBackoffEnded : kBackoffDialFailed);
  base::MutexLock lk(app.mu);
  app.dialing.erase(name);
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

bool PeerNetwork::runPeer(std::shared_ptr<proto::Session> sess, std::shared_ptr<net::Conn> conn, bool initiator,
                          const std::string& addr, const std::string& dialled, uint64_t keyGen) {
  proto::Screen screen = currentScreen(app);
  proto::Hello mine;
  {
    base::MutexLock lk(app.mu);
    mine.ID = app.cfg.ID;
    mine.Name = app.cfg.MachineName;
    mine.Version = kVersion;
    mine.Screen = screen;
  }
  if (sess->Send(proto::buildHello(mine))) {
    sess->Close();
    return false;
  }

  conn->setReadDeadline(net::after(kHelloTimeout));
  auto first = sess->Recv();
  if (first) settled(conn);  // it holds the key
  if (!first) {
    if (first.error().is(proto::ErrKeyMismatch)) {
      std::string host = net::hostOf(addr);
      logf("Rejected {}: security key does not match", host);
      noteKeyMismatch(app, host, dialled);
    }
    sess->Close();
    return false;
  }
  auto keyStillCurrent = [&] {
    base::MutexLock lk(app.mu);
    return app.keyGen == keyGen;
  };
  if (first->size() > 1 && uint8_t((*first)[0]) == proto::msgFileHeader) {
    // A file stream keyed with a key that has since been changed is not taken.
    if (app.ext.receiveFiles && keyStillCurrent()) app.ext.receiveFiles(app, sess, conn, Message(first->begin(), first->end()));
    sess->Close();
    return false;
  }
  std::optional<proto::Hello> hello;
  if (first->size() > 1 && uint8_t((*first)[0]) == proto::msgHello) hello = proto::decodeHello(*first);
  if (!hello) {
    sess->Close();
    return false;
  }
  std::string name = config::cleanName(hello->Name);
  if (name.empty() || hello->ID.empty()) {
    sess->Close();
    return false;
  }

  // This PC reached itself (a pinned address that leads back here), or another PC carries its ID
  // (a copied settings file): neither is a peer. Logged once per address, as the dialling repeats.
  {
    const std::string where = dialled.empty() ? net::hostOf(addr) : dialled + " " + addr;
    bool self = false, fresh = false;
    {
      base::MutexLock lk(app.mu);
      self = hello->ID == app.cfg.ID;
      if (self) fresh = reachedSelf.insert(where).second;
    }
    if (self) {
      sess->Close();
      if (fresh && dialled.empty())
        logf("Refused a connection from {}: its greeting carries this PC's own ID", where);
      else if (fresh)
        logf("Dialled {} at {} and reached this PC itself", dialled, addr);
      return false;
    }
  }

  auto peer = std::make_shared<Peer>(name);
  peer->ID = hello->ID;
  peer->Version = hello->Version;
  peer->Addr = addr;
  peer->Screen = hello->Screen;
  peer->sess = sess;
  peer->conn = conn;
  std::shared_ptr<Peer> old;
  {
    base::MutexLock lk(app.mu);
    // This PC reached itself; or the security key changed after this connection shook hands
    // (closing all peers may already have run): it holds the old key and must not stay.
    if (hello->ID == app.cfg.ID || app.keyGen != keyGen) {
      sess->Close();
      return false;
    }
    peer->Initiator = initiator ? app.cfg.ID : hello->ID;
    if (auto it = app.peers.find(name); it != app.peers.end()) {
      // Both PCs see the same two initiators, so both keep the connection that the smaller ID
      // dialled; of two dialled by the same PC the newer wins.
      // A connection that already ended never wins (it may still stand here for a moment, see
      // below).
      if (!it->second->done.raised() && it->second->Initiator < peer->Initiator) {
        sess->Close();
        return true;  // the PC is connected, through the other connection
      }
      old = it->second;
    }
    app.peers[name] = peer;
    app.status[name] = std::string(kStatusConnected);
    notePeerProven(app, name, hello->ID, net::hostOf(addr), dialled);
    failed.erase(name);
    if (!dialled.empty()) failed.erase(dialled);
  }
  if (old) old->close();
  logf("Connected to {} ({}) v{}", name, net::hostOf(addr), outsideText(peer->Version));

  auto self = shared_from_this();
  // A peer without its sender or its keep-alive would stay registered but silent: without the
  // threads it is closed at once and ends below like any other.
  if (!group_.spawn([peer] { runSender(*peer); })) {
    peer->senderEnded.raise();
    peer->close();
  } else if (!group_.spawn([self, peer, s = mine.Screen] { self->screenWatcher(peer, s); })) {
    peer->close();
  }

  // Every frame that one read brought is handled before the next read, and what they inject goes
  // to the system in one call just before that read: a run of moves collapses to its last one.
  bool closedByPeer = false;
  InputBatch injected;
  for (;;) {
    if (!sess->frameBuffered()) {
      app.flushInput(injected);
      conn->setReadDeadline(net::after(kReadIdle));
    }
    auto m = sess->Recv();
    if (!m || m->empty()) {
      closedByPeer = !m && !m.error().is(ErrTimeout) && !peer->done.raised() && !app.quit.raised();
      break;
    }
    app.handleMessage(peer, *m, injected);
  }
  app.flushInput(injected);

  peer->close();
  if (closedByPeer) {
    // The other PC closed this connection. When both PCs dialled at once it closes the one it
    // resolved away as soon as it registers the other, which may still be in its greeting here:
    // give that one a moment to take this one's place, so it ends silently as a replaced peer.
    auto until = Clock::now() + kReplaceGrace;
    while (Clock::now() < until && !app.quit.raised()) {
      {
        base::MutexLock lk(app.mu);
        auto it = app.peers.find(name);
        if (it == app.peers.end() || it->second != peer) break;
      }
      app.quit.waitFor(milliseconds(10));
    }
  }
  bool gone = false;
  {
    base::MutexLock lk(app.mu);
    if (auto it = app.peers.find(name); it != app.peers.end() && it->second == peer) {
      app.peers.erase(it);
      app.status[name] = std::string(kStatusDisconnected);
      gone = true;
    }
  }
  if (gone) {
    logf("Disconnected from {}", name);
    onPeerGone(app, name);
    app.dialWake.notify();
  }
  return true;
}

void PeerNetwork::screenWatcher(std::shared_ptr<Peer> peer, proto::Screen sent) {
  while (!peer->done.waitFor(kScreenEvery)) {
    proto::Screen now = currentScreen(app);
    if (now == sent) {
      peer->send(proto::buildPing());
    } else {
      peer->send(proto::buildScreen(now));
      sent = std::move(now);
    }
  }
}

void PeerNetwork::close() {
  std::call_once(closeOnce_, [this] {
    listener->close();
    chan->Close();
    closeAllPeers(app);
    std::vector<std::shared_ptr<net::Conn>> open;
    {
      std::lock_guard lk(connMu_);
      closing_ = true;
      open.assign(conns_.begin(), conns_.end());
    }
    for (auto& c : open) c->close();
    group_.joinAll();
  });
}

void PeerNetwork::supervise() {
  app.quit.wait();
  app.dialWake.notify();  // a sleeping dial loop sees the quit
  close();
}

std::shared_ptr<PeerNetwork> startPeerNetwork(App& app, std::shared_ptr<net::Listener> listener) {
  auto pn = std::make_shared<PeerNetwork>(app, std::move(listener));
  app.tasks.spawn([pn] { pn->serveTCP(); });
  app.tasks.spawn([pn] { pn->supervise(); });
  return pn;
}

void startDialLoop(const std::shared_ptr<PeerNetwork>& pn) {
  pn->app.tasks.spawn([pn] { pn->dialLoop(); });
}

}  // namespace tarnlink::engine
