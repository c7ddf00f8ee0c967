// The shared TCP port and the control connections to the other PCs of the layout.
//
// The files: admission.cpp (the acceptor, the sorting of a new connection, the bounds on those
// not proven yet, the hand-over to the HTTP server, the network's close), connection.hpp (one
// connection from its greeting to its end), dialer.cpp (the dial loop and the order of addresses)
// and peer_table.cpp (the engine's records of the PCs: registration, statuses, mismatch marks).
//
// One port carries both the peer protocol and the local dashboard: the acceptor reads the first
// four bytes of every connection; "TNLK" starts a secure session, anything else from this PC's
// own loopback address is an HTTP client handed to the local HTTP server through a ChanListener,
// anything else from another address is closed without a reply.
//
// Start-up (runEngine, app/engine_mode.cpp):
//   auto ln = net::listen("", cfg.Port);                // exit code 2 when it fails
//   auto pn = startPeerNetwork(app, std::move(*ln));    // acceptor and supervisor
//   httpServer.serve([&] { return pn->chan->acceptStream(); });
//   startDialLoop(pn);
// Every task started here ends after app.quit is raised: PeerNetwork::close(), called by the
// supervisor and by the engine's shutdown, closes the listener, the ChanListener, every peer and
// every connection still being classified or dialled, and joins their threads. The App's own
// Tasks joins the acceptor, the supervisor and the dial loop.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bufstream.hpp"
#include "base/thread_annotations.hpp"
#include "engine/app.hpp"
#include "engine/connection.hpp"
#include "engine/peer_table.hpp"
#include "net/net.hpp"
#include "proto/session.hpp"

namespace tarnlink::engine {

// ---- status texts ------------------------------------------------------------------------------

inline constexpr std::string_view kStatusConnected = "Connected";
inline constexpr std::string_view kStatusDisconnected = "Disconnected";
inline constexpr std::string_view kStatusOfflinePrefix = "Offline — can't reach ";
inline constexpr std::string_view kStatusKeyMismatch = "Security key doesn't match";

// ---- times -------------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kSniffTimeout{8};
inline constexpr std::chrono::seconds kDialTimeout{3};
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// How long closing all peers waits for their senders to send what is still queued.
inline constexpr std::chrono::milliseconds kCloseFlush{300};
inline constexpr std::chrono::seconds kDialEvery{2};
inline constexpr std::chrono::seconds kDiscoveredFresh{30};
inline constexpr std::chrono::seconds kBackoffDialFailed{5};
inline constexpr std::chrono::seconds kBackoffEnded{3};

// ---- bounds on connections that have not proven the key --------------------------------------
// From the accept until its first frame authenticates (or it turns out to be a local HTTP client)
// a connection holds a thread and a descriptor for up to 18 s while its sender need know nothing.
// At most this many such connections from one address: a newer one takes the place of the oldest.
inline constexpr size_t kPendingPerAddress = 8;
// At most this many in all; beyond them new connections are closed at once, except from the
// address of a PC of the layout (pinned, or heard by discovery), which have room of their own.
inline constexpr size_t kPendingMax = 64;
inline constexpr size_t kPendingReserve = 16;
// The greeting (or a file header) is the first frame; before it authenticates it may be at most
// this large, and larger file headers borrow from a budget shared by every such connection.
inline constexpr uint32_t kGreetingMax = 64 * 1024;
inline constexpr size_t kFirstFrameBudget = 8 * 1024 * 1024;

// ---- the hand-over to the HTTP server ----------------------------------------------------------

// A connection whose first bytes were already read: reads go through the buffered reader (so
// those bytes come first), writes, close, deadlines and addresses straight to the connection.
class BufConn final : public Stream {
 public:
  BufConn(std::shared_ptr<net::Conn> c, std::shared_ptr<BufferedStream> r) : c_(std::move(c)), r_(std::move(r)) {}
  Result<size_t> read(std::span<std::byte> buf) override { return r_->read(buf); }
  Error write(std::span<const std::byte> buf) override { return c_->write(buf); }
  void close() override { c_->close(); }
  void setReadDeadline(net::Deadline d) { c_->setReadDeadline(d); }
  void setWriteDeadline(net::Deadline d) { c_->setWriteDeadline(d); }
  void setDeadline(net::Deadline d) { c_->setDeadline(d); }
  const net::Addr& remoteAddr() const { return c_->remoteAddr(); }
  const net::Addr& localAddr() const { return c_->localAddr(); }
  net::Conn& conn() { return *c_; }

 private:
  std::shared_ptr<net::Conn> c_;
  std::shared_ptr<BufferedStream> r_;
};

// The local HTTP server's listener: a queue of 16 loopback connections filled by the acceptor.
// Thread-safe.
class ChanListener {
 public:
  static constexpr size_t kCapacity = 16;
  explicit ChanListener(net::Addr addr) : addr_(std::move(addr)) {}

  // Waits for the next connection; ErrClosed once close() was called (queued ones are closed).
  Result<std::unique_ptr<BufConn>> Accept();
  // The same for the HTTP server's serve(): the connection, or null once closed.
  std::unique_ptr<Stream> acceptStream();
  // Stops Accept. Safe to call twice.
  void Close();
  // The address of the real TCP listener.
  const net::Addr& Addr() const { return addr_; }

  // The acceptor's side: waits while 16 connections are queued; false (the connection is given
  // back closed) when the listener was closed first.
  bool put(std::unique_ptr<BufConn> c);

 private:
  net::Addr addr_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::unique_ptr<BufConn>> ch_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
};

// ---- pure pieces -------------------------------------------------------------------------------

// When a try at one address for a machine last failed, by address.
using DialFailures = std::unordered_map<std::string, std::chrono::steady_clock::time_point>;
// The addresses to try, in order, for a layout machine: its pinned address alone when it is not
// empty; else where it last proved the key, then every address its beacons came from less than
// 30 s before `now`, newest first; else the machine name itself. Addresses in `failed` come after
// the others, the one that failed longest ago first: a neighbour that beacons the name from its
// own address is tried once, then the real PC.
std::vector<std::string> dialCandidates(const config::Config& cfg, const PeerTable& table,
                                        const std::unordered_map<std::string, Proven>& proven,
                                        const DialFailures& failed, const std::string& name,
                                        std::chrono::steady_clock::time_point now);
// The first of them when nothing was proven or failed yet.
std::string chooseDialAddress(const config::Config& cfg, const PeerTable& table, const std::string& name,
                              std::chrono::steady_clock::time_point now);
// "host:port" to dial: `addr` unchanged when it already names a port; else with ":port" added,
// a bare IPv6 address in square brackets.
std::string dialAddress(const std::string& addr, int port);
// This PC's virtual screen with its monitor rectangles (outside the App lock).
proto::Screen currentScreen(App& app) EXCLUDES(app.mu);

// ---- status bookkeeping (take the App lock themselves) ------------------------------------------

// Stores `text` unless `name` is connected or shows the key-mismatch status.
void setStatus(App& app, const std::string& name, const std::string& text) EXCLUDES(app.mu);
// A connection from or to `host` failed its first frame: the machine it was for gets the
// key-mismatch status when `host` is known to be that machine's: its pinned address's host, the
// host where it last proved the key, the name it was dialled by, or the only address its beacons
// came from in the last 30 s while it has neither a pinned nor a proven address. A dial names
// that machine (`dialled`); an accepted connection marks every machine `host` is known to be.
// A beacon proves nothing: an address that beacons named while the machine was also heard, or
// proved the key, elsewhere marks nothing (the caller's log line names the address). A machine
// that is connected is never marked: its own connection proves the key.
void noteKeyMismatch(App& app, const std::string& host, const std::string& dialled = "") EXCLUDES(app.mu);
// Closes every connected peer; each connection's own task does the clean-up.
void closeAllPeers(App& app) EXCLUDES(app.mu);
// A new security key (as stored) and its master key (derived by the caller, outside the App
// lock): under the lock stores both, counts the change (so no connection that shook hands with
// the old key registers afterwards) and forgets every key-mismatch status. The caller saves the
// settings and then closes all peers.
void applySecurityKey(App& app, const std::string& key, const MasterKey& master) EXCLUDES(app.mu);
// Focus and control clean-up after the registered peer `name` is gone.
void onPeerGone(App& app, const std::string& name) EXCLUDES(app.mu);

// ---- the network tasks -------------------------------------------------------------------------

// The peer network of one App: the listener, the hand-over queue, the dial loop's back-off table
// and every connection task.
class PeerNetwork : public std::enable_shared_from_this<PeerNetwork> {
 public:
  PeerNetwork(App& app, std::shared_ptr<net::Listener> listener);

  App& app;
  const std::shared_ptr<net::Listener> listener;
  const std::shared_ptr<ChanListener> chan;

  // The accept loop.
  void serveTCP();
  // Classifies one accepted connection; stays in runPeer for a peer's lifetime.
  void sniff(std::shared_ptr<net::Conn> conn);
  // Every 2 s until quit: starts a dial task for each layout machine that needs one. While every
  // machine of the layout is connected it sleeps until app.dialWake is called.
  void dialLoop();
  // Whether the dial loop sleeps now because every machine of the layout is connected (tests).
  bool dialLoopAsleep() const { return dialAsleep_.load(); }
  // One dial attempt of `name` at `addr` (as chosen, before the port is added).
  void dialTask(const std::string& name, const std::string& addr, int port);
  // Tries the addresses in order until one of them registers the peer (and then runs it until
  // it ends); each that fails is remembered for the order of later attempts.
  void dialTask(const std::string& name, const std::vector<std::string>& addrs, int port);
  // Runs a connection after its handshake until it ends (a Connection, with the engine's side of
  // it); `dialled` names the machine a dialled connection was for ("" when accepted). Returns
  // whether the peer was registered (its greeting proved the key).
  // `keyGen` is the App's keyGen of the key the session was made with.
  bool runPeer(std::shared_ptr<proto::Session> sess, std::shared_ptr<net::Conn> conn, bool initiator,
               const std::string& addr, const std::string& dialled, uint64_t keyGen);
  // Closes the listener, the hand-over listener, every peer (after its sender has sent what is
  // queued, within kCloseFlush) and every connection, then waits until their tasks have ended.
  // Runs once: a second caller waits for the first to finish.
  void close();
  // Waits for quit, then close().
  void supervise();

  // The earliest time of the next dial of a name.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> backoff GUARDED_BY(app.mu);
  // The addresses at which a greeting with this PC's own ID came, logged once each: the dial loop
  // retries every few seconds.
  std::unordered_set<std::string> reachedSelf GUARDED_BY(app.mu);
  // Per name, the addresses where a try failed since it last connected.
  std::unordered_map<std::string, DialFailures> failed GUARDED_BY(app.mu);

  // Accepted connections that have not yet proven the key nor shown themselves as local HTTP
  // clients, and how many of them came from `ip`.
  size_t pendingCount();
  size_t pendingFrom(const std::string& ip);
  // Tests: how threads of connections and peer tasks are started.
  void setThreadStarter(ThreadGroup::Starter s) { group_.setStarter(std::move(s)); }

 private:
  // Admission of an accepted connection (false: it was refused and closed); settled() ends its
  // pending time (called more than once, or for a connection never admitted, does nothing).
  bool admit(const std::shared_ptr<net::Conn>& c);
  void settled(const std::shared_ptr<net::Conn>& c);
  // Whether `ip` is the pinned or last discovered address of a PC of the layout (takes app.mu).
  bool layoutAddress(const std::string& ip) EXCLUDES(app.mu);
  // The engine's side of one connection (peer_table.cpp).
  class Link;
  // The greeting this PC sends.
  proto::Hello greeting() EXCLUDES(app.mu);
  // Registers `peer` after its greeting, unless it is this PC itself, the key changed since its
  // handshake, or the PC stays connected through the connection that it already has.
  ConnectionEvents::Greeted registerPeer(const std::shared_ptr<Peer>& peer, bool initiator, const std::string& addr,
                                         const std::string& dialled, uint64_t keyGen) EXCLUDES(app.mu);
  bool isRegistered(const std::shared_ptr<Peer>& peer) EXCLUDES(app.mu);
  // Whether `keyGen` is still the App's keyGen.
  bool keyCurrent(uint64_t keyGen) EXCLUDES(app.mu);
  // `peer` ended: unless another connection replaced it, the PC counts as disconnected.
  void unregister(const std::shared_ptr<Peer>& peer) EXCLUDES(app.mu);
  void track(const std::shared_ptr<net::Conn>& c);
  void untrack(const std::shared_ptr<net::Conn>& c);
  void setBackoff(const std::string& name, std::chrono::steady_clock::duration d) EXCLUDES(app.mu);
  // One try of `name` at `addr`: dial, handshake and, when it holds the key, the peer's run.
  // Returns whether the peer was registered.
  bool tryDial(const std::string& name, const std::string& addr, int port);

  ThreadGroup group_;  // one thread per connection and per peer task; joined by close()
  std::once_flag closeOnce_;
  std::atomic<bool> dialAsleep_{false};
  base::Mutex connMu_;
  std::unordered_set<std::shared_ptr<net::Conn>> conns_ GUARDED_BY(connMu_);  // being classified, dialled or run
  bool closing_ GUARDED_BY(connMu_) = false;
  std::string dialFrom_;  // source IP for dials when the listener has one address ("" = any)
  // Pending connections: oldest first per address, and the total.
  std::unordered_map<std::string, std::deque<std::shared_ptr<net::Conn>>> pendingByIP_ GUARDED_BY(connMu_);
  std::unordered_map<const net::Conn*, std::string> pendingIP_ GUARDED_BY(connMu_);
  const std::shared_ptr<proto::FrameBudget> firstFrames_ = std::make_shared<proto::FrameBudget>(kFirstFrameBudget);
};

// Starts the acceptor and the supervisor on the App's tasks; returns the network (whose `chan`
// feeds the HTTP server).
std::shared_ptr<PeerNetwork> startPeerNetwork(App& app, std::shared_ptr<net::Listener> listener);
// Starts the dial loop on the App's tasks.
void startDialLoop(const std::shared_ptr<PeerNetwork>& pn);

}  // namespace tarnlink::engine
