// One connected PC, keyed by its cleaned machine name, with its outgoing messages. The connection
// layer creates it after the greeting and runs the sender task behind `queue`; the engine's focus
// and input code only hand encoded control messages to send(), which never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/outbox.hpp"
#include "engine/queue.hpp"
#include "geom/geom.hpp"
#include "proto/messages.hpp"

namespace tarnlink::net {
class Conn;
}
namespace tarnlink::proto {
class Session;
}

namespace tarnlink::engine {

// One encoded control message: the type byte, then the payload.
using Message = proto::Message;

inline constexpr size_t kPeerQueueSize = 512;

struct Peer {
  explicit Peer(std::string name) : Name(std::move(name)) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string Name;   // cleaned machine name
  // Set by the connection before the peer is registered (engine/connection.cpp), then fixed.
  std::string ID;         // the remote installation's ID from its greeting
  std::string Version;    // the remote program version
  std::string Addr;       // dialled host:port, or the accepted socket's remote address
  std::string Initiator;  // ID of the PC that dialled this connection
  std::shared_ptr<proto::Session> sess;
  std::shared_ptr<net::Conn> conn;  // the session's connection, for deadlines and TCP_NODELAY
  OneShot done;                     // raised by close()
  OneShot senderEnded;              // raised when the sender task returns
  proto::Screen Screen;  // as its greeting or last screen update gave it; guarded by App::mu

  // Outgoing messages: written at once when nothing waits, else queued for the sender task;
  // bounded, drops on overflow, safe without App::mu.
  Outbox queue{kPeerQueueSize};

  // Writes or queues one message without waiting; false when it was dropped (queue full, peer
  // closed or its connection failed).
  bool send(std::span<const std::byte> msg) { return queue.push(msg); }

  // Raises `done`, stops the queue and closes the connection; only the first call acts.
  void close();

  // The desk a controller moves the virtual cursor on: the monitor list if there is one, else the
  // single rectangle of the virtual screen when it is at least 2 x 2, else an empty desk.
  geom::Desk desk() const;
  // The same into `out`, reusing its memory (the hook's path, which must not allocate).
  void deskInto(geom::Desk& out) const;
  // Whether the cursor may enter this PC: a known monitor list, or a screen larger than 1 x 1.
  bool usable() const;

 private:
  std::once_flag closeOnce_;
};

}  // namespace tarnlink::engine
