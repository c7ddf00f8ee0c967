// A bounded first-in first-out hand-off between the stages of a file transfer: a producer waits
// while it is full, a consumer waits while it is empty. Nothing is ever dropped. close() says the
// producer has no more (the consumer still takes what is queued); stop() ends every wait at once,
// on both sides, for a failure that makes the rest pointless.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "base/thread_annotations.hpp"

namespace tarnlink::engine {

template <class T>
class Handoff {
 public:
  explicit Handoff(size_t capacity) : cap_(capacity) {}

  // Waits for room, then queues the item; false (the item is not queued) once stopped or closed.
  bool push(T item) {
    base::MutexLock lk(mu_);
    room_.wait(mu_, [&]() REQUIRES(mu_) { return stopped_ || closed_ || q_.size() < cap_; });
    if (stopped_ || closed_) return false;
    q_.push_back(std::move(item));
    items_.notifyOne();
    return true;
  }

  // Waits for an item; nullopt once stopped, or once closed with nothing left.
  std::optional<T> pop() {
    base::MutexLock lk(mu_);
    items_.wait(mu_, [&]() REQUIRES(mu_) { return stopped_ || closed_ || !q_.empty(); });
    return takeLocked();
  }

  // As pop, waiting at most `d`: also nullopt when the time ran out (ended() tells the cases apart).
  template <class Rep, class Period>
  std::optional<T> popFor(std::chrono::duration<Rep, Period> d) {
    base::MutexLock lk(mu_);
    items_.waitFor(mu_, d, [&]() REQUIRES(mu_) { return stopped_ || closed_ || !q_.empty(); });
    return takeLocked();
  }

  // The producer is done: no more pushes; pops drain what is queued.
  void close() {
    base::MutexLock lk(mu_);
    closed_ = true;
    items_.notifyAll();
    room_.notifyAll();
  }

  // Ends every wait now; what is queued stays unread.
  void stop() {
    base::MutexLock lk(mu_);
    stopped_ = true;
    items_.notifyAll();
    room_.notifyAll();
  }

  // Nothing more will come out: stopped, or closed and drained.
  bool ended() const {
    base::MutexLock lk(mu_);
    return stopped_ || (closed_ && q_.empty());
  }

 private:
  std::optional<T> takeLocked() REQUIRES(mu_) {
    if (stopped_ || q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    room_.notifyOne();
    return v;
  }

  mutable base::Mutex mu_;
  base::CondVar items_, room_;
  std::deque<T> q_ GUARDED_BY(mu_);
  size_t cap_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace tarnlink::engine
