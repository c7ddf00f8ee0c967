// A peer's outgoing control messages. A producer (a hook, a handler, a task) that finds nothing
// queued and no write under way seals its message and writes it to the session right there,
// without waiting and without waking another thread. Otherwise (and when the connection takes
// only part of a frame) the message waits here, 512 at most, for the peer's sender task, which
// writes what waits in order; the order of the messages on the wire is the order of push().
// Producers never wait: a full queue drops the new message. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <vector>

#include "base/thread_annotations.hpp"
#include "proto/messages.hpp"

namespace tarnlink::proto {
class Session;
}

namespace tarnlink::engine {

class Outbox {
 public:
  using Message = proto::Message;
  explicit Outbox(size_t capacity) : cap_(capacity) {}

  // Producers: writes or queues one message; false when it was dropped (queue full, closed, or
  // the direct write failed, which ends the sender).
  bool push(std::span<const std::byte> msg);

  // The sender task: turns on the direct path onto `sess` (which outlives this outbox's use).
  void attach(proto::Session* sess);
  // Waits until there is work: true with every queued message moved into `batch` (oldest first)
  // and `flushFirst` set when the session still holds the rest of a frame that must go out before
  // them; the caller then writes and calls finished(). False when the sender is to end: the
  // outbox is closed and nothing is left, or a direct write failed (failed()).
  bool next(std::vector<Message>& batch, bool& flushFirst);
  // The sender's writes of the last next() are done (`ok` false: they failed).
  void finished(bool ok);
  bool failed() const;

  // Takes every queued message without writing it (tests, and peers without a session).
  std::vector<Message> drain();
  // Later pushes are dropped; what is queued can still be taken by the sender.
  void close();
  bool closed() const;
  size_t size() const;
  size_t capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Message> q_ GUARDED_BY(mu_);
  proto::Session* sess_ GUARDED_BY(mu_) = nullptr;
  bool busy_ GUARDED_BY(mu_) = false;    // a producer or the sender is writing to the session
  bool tail_ GUARDED_BY(mu_) = false;    // the session holds the rest of a frame for the sender to flush
  bool failed_ GUARDED_BY(mu_) = false;  // a direct write failed
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tarnlink::engine
