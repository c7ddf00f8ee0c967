// One peer connection after its handshake, from the greeting to its end: the greetings both
// ways, the hand-over of a file stream, the rule between two connections of one PC, the sender and
// keep-alive threads of a registered PC, the read loop, and the grace wait of a connection that
// the other PC closed. It knows nothing of the App: it tells the engine above it what happens, and
// asks it what it needs, through ConnectionEvents, whose calls run on the connection's own thread
// (screen() on its keep-alive thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/peer.hpp"
#include "engine/queue.hpp"
#include "engine/tasks.hpp"
#include "proto/messages.hpp"

namespace tarnlink::net {
class Conn;
}
namespace tarnlink::proto {
class Session;
}

namespace tarnlink::engine {

inline constexpr std::chrono::seconds kHelloTimeout{10};
inline constexpr std::chrono::seconds kReadIdle{9};
inline constexpr std::chrono::seconds kWriteTimeout{5};
// The sender task writes what waits in pieces of about this many bytes.
inline constexpr size_t kSenderPiece = 64 * 1024;
// How long a connection that the other PC closed stays registered, waiting for a connection
// that replaces it, before the PC counts as disconnected.
inline constexpr std::chrono::milliseconds kReplaceGrace{750};
inline constexpr std::chrono::seconds kScreenEvery{2};

// What a connection tells the engine above it, and asks of it. One object per connection, shared
// with the connection's keep-alive thread, which may end after Connection::run() returned.
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;

  // The greeting this PC sends: its ID, name, version and screen.
  virtual proto::Hello greeting() = 0;
  // The other side's first frame authenticated: it holds the key.
  virtual void onKeyProven() = 0;
  // Its first frame did not authenticate: it holds another key.
  virtual void onKeyMismatch() = 0;
  // The first frame is a file header (`first`, type byte included): the stream is the engine's
  // until this returns, and is closed then.
  virtual void onFileStream(const std::shared_ptr<proto::Session>& sess, const std::shared_ptr<net::Conn>& conn,
                            std::span<const std::byte> first) = 0;

  enum class Greeted {
    Registered,          // `peer` is the PC's connection now
    ConnectedElsewhere,  // the PC stays connected through another connection; this one closes
    Refused,             // not a peer (this PC itself, or a key changed since the handshake)
  };
  // The greeting of the PC `peer->Name`: `peer` carries its ID, version, address, screen, the
  // session and the connection. The engine registers it or says why not.
  virtual Greeted onGreeting(const std::shared_ptr<Peer>& peer) = 0;
  // One frame of a registered PC.
  virtual void onMessage(const std::shared_ptr<Peer>& peer, std::span<const std::byte> msg) = 0;
  // Every frame that one read brought was handled; the connection reads again next.
  virtual void onReadHandled() = 0;
  // Whether `peer` is still the PC's registered connection.
  virtual bool stillRegistered(const std::shared_ptr<Peer>& peer) = 0;
  // The registered connection `peer` ended: closed, and no longer waited on to be replaced.
  virtual void onClosed(const std::shared_ptr<Peer>& peer) = 0;
  // This PC's screen now (for the keep-alive).
  virtual proto::Screen screen() = 0;
};

class Connection {
 public:
  // `addr` is the dialled host:port or the accepted socket's remote address. The sender and the
  // keep-alive start in `threads`; `quit` ends the grace wait.
  Connection(std::shared_ptr<proto::Session> sess, std::shared_ptr<net::Conn> conn, std::string addr,
             std::shared_ptr<ConnectionEvents> events, ThreadGroup& threads, const OneShot& quit);

  // Runs the connection until it ends, and closes it. Returns whether its greeting registered the
  // PC (also when the PC stays connected through another connection).
  bool run();

  // Of two connections of one PC, whether the registered `held` stays and `newer` goes. Both PCs
  // see the same two initiators, so both keep the connection that the smaller ID dialled; of two
  // dialled by the same PC the newer wins. A connection that already ended never stays (it may
  // still be registered for a moment, during its grace wait).
  static bool keeps(const Peer& held, const Peer& newer);

 private:
  // The keep-alive of a registered PC: every 2 s a ping, or the screen when it changed since the
  // last one sent; ends when the peer closes. Holds nothing of the Connection, which it may outlive.
  static void keepAlive(const std::shared_ptr<ConnectionEvents>& events, const std::shared_ptr<Peer>& peer,
                        proto::Screen sent);

  std::shared_ptr<proto::Session> sess_;
  std::shared_ptr<net::Conn> conn_;
  std::string addr_;
  std::shared_ptr<ConnectionEvents> events_;
  ThreadGroup& threads_;
  const OneShot& quit_;
};

// Of every run of msgMove in a batch of two or more messages, only the last is kept.
void collapseMoves(std::vector<Message>& batch);
// The sender task of a peer: TCP_NODELAY, turns on the producers' direct writes, then writes
// what they had to leave queued: the rest of a frame the connection did not take at once, then
// batches from the queue (runs of moves collapsed), each piece within a 5 s write deadline, until
// the peer is closed or a write fails (which closes the peer).
void runSender(Peer& peer);

}  // namespace tarnlink::engine
