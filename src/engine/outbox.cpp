#include "engine/outbox.hpp"

#include <iterator>

#include "proto/session.hpp"

namespace tarnlink::engine {

bool Outbox::push(std::span<const std::byte> msg) {
  std::unique_lock lk(mu_);
  if (closed_ || failed_) return false;
  if (sess_ && !busy_ && !tail_ && q_.empty()) {
    busy_ = true;
    lk.unlock();
    auto r = sess_->trySend(msg);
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
    if (failed_ || tail_ || !q_.empty() || closed_) cv_.notify_all();
    return kept;
  }
  if (q_.size() >= cap_) return false;
  q_.emplace_back(msg.begin(), msg.end());
  if (!busy_) cv_.notify_all();
  return true;
}

void Outbox::attach(proto::Session* sess) {
  std::lock_guard lk(mu_);
  sess_ = sess;
}

bool Outbox::next(std::vector<Message>& batch, bool& flushFirst) {
  batch.clear();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !busy_ && (failed_ || tail_ || closed_ || !q_.empty()); });
  if (failed_ || (!tail_ && q_.empty())) return false;
  batch.assign(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
  q_.clear();
  flushFirst = tail_;
  busy_ = true;
  return true;
}

void Outbox::finished(bool ok) {
  std::lock_guard lk(mu_);
  busy_ = false;
  tail_ = false;
  if (!ok) failed_ = true;
}

bool Outbox::failed() const {
  std::lock_guard lk(mu_);
  return failed_;
}

std::vector<Outbox::Message> Outbox::drain() {
  std::lock_guard lk(mu_);
  std::vector<Message> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
  q_.clear();
  return out;
}

void Outbox::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Outbox::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t Outbox::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

}  // namespace tarnlink::engine
