#include "engine/connection.hpp"

#include "base/name.hpp"
#include "net/net.hpp"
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

// ---- the sender ----------------------------------------------------------------------------------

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
    for (size_t at = 0; e.ok() && at < batch.size();) {
      size_t end = at, bytes = 0;
      while (end < batch.size() && (end == at || bytes + batch[end].size() <= kSenderPiece)) bytes += batch[end++].size();
      if (peer.conn) peer.conn->setWriteDeadline(net::after(kWriteTimeout));
      e = peer.sess->SendBatch(std::span(batch).subspan(at, end - at));
      at = end;
    }
    peer.queue.finished(e.ok());
    if (e.failed()) {
      peer.close();
      return;
    }
  }
}

// ---- Connection ----------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<proto::Session> sess, std::shared_ptr<net::Conn> conn, std::string addr,
                       std::shared_ptr<ConnectionEvents> events, ThreadGroup& threads, const OneShot& quit)
    : sess_(std::move(sess)),
      conn_(std::move(conn)),
      addr_(std::move(addr)),
      events_(std::move(events)),
      threads_(threads),
      quit_(quit) {}

bool Connection::keeps(const Peer& held, const Peer& newer) {
  return !held.done.raised() && held.Initiator < newer.Initiator;
}

bool Connection::run() {
  const proto::Hello mine = events_->greeting();
  if (sess_->Send(proto::buildHello(mine)).failed()) {
    sess_->Close();
    return false;
  }

  conn_->setReadDeadline(net::after(kHelloTimeout));
  auto first = sess_->Recv();
  if (first) events_->onKeyProven();
  if (!first) {
    if (first.error().is(proto::ErrKeyMismatch)) events_->onKeyMismatch();
    sess_->Close();
    return false;
  }
  if (first->size() > 1 && uint8_t((*first)[0]) == proto::msgFileHeader) {
    events_->onFileStream(sess_, conn_, *first);
    sess_->Close();
    return false;
  }
  std::optional<proto::Hello> hello;
  if (first->size() > 1 && uint8_t((*first)[0]) == proto::msgHello) hello = proto::decodeHello(*first);
  if (!hello) {
    sess_->Close();
    return false;
  }
  std::string name = cleanName(hello->Name);
  if (name.empty() || hello->ID.empty()) {
    sess_->Close();
    return false;
  }

  auto peer = std::make_shared<Peer>(name);
  peer->ID = hello->ID;
  peer->Version = hello->Version;
  peer->Addr = addr_;
  peer->Screen = hello->Screen;
  peer->sess = sess_;
  peer->conn = conn_;
  switch (events_->onGreeting(peer)) {
    case ConnectionEvents::Greeted::Refused:
      sess_->Close();
      return false;
    case ConnectionEvents::Greeted::ConnectedElsewhere:
      sess_->Close();
      return true;
    case ConnectionEvents::Greeted::Registered:
      break;
  }

  // A peer without its sender or its keep-alive would stay registered but silent: without the
  // threads it is closed at once and ends below like any other.
  if (!threads_.spawn([peer] { runSender(*peer); })) {
    peer->senderEnded.raise();
    peer->close();
  } else if (!threads_.spawn([events = events_, peer, s = mine.Screen] { keepAlive(events, peer, s); })) {
    peer->close();
  }

  // Every frame that one read brought is handled before the next read, and what they inject goes
  // to the system in one call just before that read: a run of moves collapses to its last one.
  bool closedByPeer = false;
  for (;;) {
    if (!sess_->frameBuffered()) {
      events_->onReadHandled();
      conn_->setReadDeadline(net::after(kReadIdle));
    }
    auto m = sess_->Recv();
    if (!m || m->empty()) {
      closedByPeer = !m && !m.error().is(ErrTimeout) && !peer->done.raised() && !quit_.raised();
      break;
    }
    events_->onMessage(peer, *m);
  }
  events_->onReadHandled();

  peer->close();
  if (closedByPeer) {
    // The other PC closed this connection. When both PCs dialled at once it closes the one it
    // resolved away as soon as it registers the other, which may still be in its greeting here:
    // give that one a moment to take this one's place, so it ends silently as a replaced peer.
    auto until = Clock::now() + kReplaceGrace;
    while (Clock::now() < until && !quit_.raised()) {
      if (!events_->stillRegistered(peer)) break;
      quit_.waitFor(milliseconds(10));
    }
  }
  events_->onClosed(peer);
  return true;
}

void Connection::keepAlive(const std::shared_ptr<ConnectionEvents>& events, const std::shared_ptr<Peer>& peer,
                           proto::Screen sent) {
  while (!peer->done.waitFor(kScreenEvery)) {
    proto::Screen now = events->screen();
    if (now == sent) {
      peer->send(proto::buildPing());
    } else {
      peer->send(proto::buildScreen(now));
      sent = std::move(now);
    }
  }
}

}  // namespace tarnlink::engine
