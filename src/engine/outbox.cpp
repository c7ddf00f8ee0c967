/*
 * Passes messages from producers to one session, directly while it is idle and through a bounded
 * queue otherwise. busy_ marks the session as taken, by a direct push() or by the sender between
 * next() and finished(), so mu_ is not held during a write. A next() that returned true needs its
 * finished(), or later messages only pile up.
 */
#include "engine/outbox.hpp"

#include <iterator>

#include "base/thread_annotations.hpp"
#include "proto/session.hpp"

namespace tarnlink::engine {

bool Outbox::push(std::span<const std::byte> msg) {
  base::MutexLock lk(mu_);
  if (closed_ || failed_) return false;
  if (sess_ && !busy_ && !tail_ && q_.empty()) {
    busy_ = true;
    proto::Session* sess = sess_;  // outlives this outbox's use (attach)
    // Pushes made during the write see busy_ and queue up behind this message.
    lk.unlock();
    auto r = sess->trySend(msg);
    lk.lock();
    busy_ = false;
    bool kept = true;
    if (!r) {
      failed_ = true;
      kept = false;
    } else if (*r == proto::Session::Tried::Pending) {
      tail_ = true;
    } else if (*r == proto::Session::Tried::Busy) {
      // Whatever was queued meanwhile came after this message.
      if (q_.size() < cap_)
        q_.emplace_front(msg.begin(), msg.end());
      else
        kept = false;
    }
    // Pushes that queued while busy_ was set skipped their notify, so this one covers them.
    if (failed_ || tail_ || !q_.empty() || closed_) cv_.notifyAll();
    return kept;
  }
  if (q_.size() >= cap_) return false;
  q_.emplace_back(msg.begin(), msg.end());
  if (!busy_) cv_.notifyAll();
  return true;
}

void Outbox::attach(proto::Session* sess) {
  base::MutexLock lk(mu_);
  sess_ = sess;
}

bool Outbox::next(std::vector<Message>& batch, bool& flushFirst) {
  batch.clear();
  base::MutexLock lk(mu_);
  cv_.wait(mu_, [&]() REQUIRES(mu_) { return !busy_ && (failed_ || tail_ || closed_ || !q_.empty()); });
  // After a failure, queued messages stay for drain(); a tail alone still returns true, with an
  // empty batch.
  if (failed_ || (!tail_ && q_.empty())) return false;
  batch.assign(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
  q_.clear();
  flushFirst = tail_;
  busy_ = true;
  return true;
}

void Outbox::finished(bool ok) {
  base::MutexLock lk(mu_);
  busy_ = false;
  // No push() can set tail_ while busy_ is held, so this clears just the tail next() reported.
  tail_ = false;
  if (!ok) failed_ = true;
}

bool Outbox::failed() const {
  base::MutexLock lk(mu_);
  return failed_;
}

std::vector<Outbox::Message> Outbox::drain() {
  base::MutexLock lk(mu_);
  std::vector<Message> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
  q_.clear();
  return out;
}

void Outbox::close() {
  base::MutexLock lk(mu_);
  closed_ = true;
  cv_.notifyAll();
}

bool Outbox::closed() const {
  base::MutexLock lk(mu_);
  return closed_;
}

size_t Outbox::size() const {
  base::MutexLock lk(mu_);
  return q_.size();
}

}  // namespace tarnlink::engine
