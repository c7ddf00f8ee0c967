/*
 * Takes in TCP connections, tells from the first four bytes what each one speaks and sends it on:
 * peers through the handshake to runPeer, other loopback connections through ChanListener to
 * whoever accepts from it. serveTCP passes each connection through admit, which bounds those still
 * undecided, and track, which lets close reach it, then sniffs it on a task of group_. connMu_
 * guards both records, and sockets are closed only after it is released.
 */
#include "engine/peers.hpp"

#include <cstring>

#include "base/log.hpp"
#include "base/thread_annotations.hpp"
#include "proto/session.hpp"

namespace tarnlink::engine {

using namespace std::chrono;
using Clock = steady_clock;

// ---- ChanListener --------------------------------------------------------------------------------

Result<std::unique_ptr<BufConn>> ChanListener::Accept() {
  base::MutexLock lk(mu_);
  cv_.wait(mu_, [&]() REQUIRES(mu_) { return done_ || !ch_.empty(); });
  if (done_) return fail(ErrClosed);
  auto c = std::move(ch_.front());
  ch_.pop_front();
  cv_.notifyAll();  // room for a waiting acceptor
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
    base::MutexLock lk(mu_);
    if (done_) return;
    done_ = true;
    left.swap(ch_);
    cv_.notifyAll();
  }
  for (auto& c : left) c->close();
}

// Takes ownership either way: it blocks while the queue holds kCapacity connections, and once the
// listener is closed it closes `c` itself and returns false.
bool ChanListener::put(std::unique_ptr<BufConn> c) {
  {
    base::MutexLock lk(mu_);
    cv_.wait(mu_, [&]() REQUIRES(mu_) { return done_ || ch_.size() < kCapacity; });
    if (!done_) {
      ch_.push_back(std::move(c));
      // Takers and putters wait on the same condition variable, so a single wake could reach
      // another putter and leave a taker asleep.
      cv_.notifyAll();
      return true;
    }
  }
  c->close();
  return false;
}

// ---- PeerNetwork: admission ---------------------------------------------------------------------

PeerNetwork::PeerNetwork(App& a, std::shared_ptr<net::Listener> ln)
    : app(a), listener(std::move(ln)), chan(std::make_shared<ChanListener>(listener->addr())) {
  // A listener on one address (several engines on one machine, in tests) dials from it too, so
  // that the other side sees the address it knows this PC by.
  const std::string& ip = listener->addr().ip;
  if (ip != "0.0.0.0" && ip != "::") dialFrom_ = ip;
}

// The check of closing_ and the insert share one lock: a connection is either in conns_ when
// close() copies it, or sees closing_ and is closed here.
void PeerNetwork::track(const std::shared_ptr<net::Conn>& c) {
  bool closing;
  {
    base::MutexLock lk(connMu_);
    closing = closing_;
    if (!closing) conns_.insert(c);
  }
  if (closing) c->close();
}

void PeerNetwork::untrack(const std::shared_ptr<net::Conn>& c) {
  base::MutexLock lk(connMu_);
  conns_.erase(c);
}

// A PC of the layout matches by its configured address, by what discovery heard or by where it
// last proved the key.
bool PeerNetwork::layoutAddress(const std::string& ip) {
  base::MutexLock lk(app.mu);
  for (const auto& name : app.cfg.Layout) {
    if (name == app.cfg.MachineName) continue;
    if (auto it = app.cfg.Addresses.find(name); it != app.cfg.Addresses.end() && net::hostOf(it->second) == ip)
      return true;
    if (const Discovered* d = app.pcs.heard(name); d && d->ip == ip) return true;
    if (auto it = app.proven.find(name); it != app.proven.end() && it->second.host == ip) return true;
  }
  return false;
}

bool PeerNetwork::admit(const std::shared_ptr<net::Conn>& c) {
  const std::string ip = c->remoteAddr().ip;
  const bool reserved = layoutAddress(ip);
  std::shared_ptr<net::Conn> displaced;
  bool ok = true;
  {
    base::MutexLock lk(connMu_);
    auto& mine = pendingByIP_[ip];
    // At a full address one connection replaces another, so the total does not grow and needs no
    // check. Otherwise the total must be below kPendingMax, plus kPendingReserve for an address of
    // the layout.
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
      // The operator[] above made an empty entry; left there, refused addresses would pile up in
      // the map.
      pendingByIP_.erase(ip);
    }
  }
  if (displaced) displaced->close();
  if (!ok) c->close();
  return ok;
}

// May run more than once for a connection: sniff settles a loopback one early and its task does so
// again, and admit has already removed a displaced one.
void PeerNetwork::settled(const std::shared_ptr<net::Conn>& c) {
  base::MutexLock lk(connMu_);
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
  base::MutexLock lk(connMu_);
  return pendingIP_.size();
}

size_t PeerNetwork::pendingFrom(const std::string& ip) {
  base::MutexLock lk(connMu_);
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
    // `gen` is read together with the key and travels with the connection, so a key changed during
    // the handshake can be noticed.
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
  // put can block on a full queue; settling first gives the pending place back meanwhile.
  settled(conn);
  // The sniff deadline would otherwise still apply to whoever reads the connection next.
  conn->setReadDeadline({});
  // peek left the four bytes in `br`, so the next reader still gets them.
  chan->put(std::make_unique<BufConn>(conn, br));
}

// The joins come last: closing `chan` frees sniff tasks blocked in put, and closing the sockets
// ends their reads. joinAll would otherwise wait on them.
void PeerNetwork::close() {
  std::call_once(closeOnce_, [this] {
    listener->close();
    chan->Close();
    closeAllPeers(app);
    std::vector<std::shared_ptr<net::Conn>> open;
    {
      base::MutexLock lk(connMu_);
      closing_ = true;
      open.assign(conns_.begin(), conns_.end());
    }
    for (auto& c : open) c->close();
    group_.joinAll();
  });
}

// serveTCP can sit in accept without seeing the quit; closing the listener from this second task
// ends that wait.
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

}  // namespace tarnlink::engine
