// Small synchronisation pieces of the engine: the wake-up call and bounded queues that
// drop on overflow (a peer's send queue of 512, the cursor worker's queue of 16).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "base/oneshot.hpp"
#include "base/thread_annotations.hpp"

namespace tarnlink::engine {

// The one-shot quit signal is base/oneshot.hpp's; the engine names it as it always did.
using base::OneShot;

// A wake-up call that is never lost: notify() counts, and a waiter that saw an earlier count
// returns as soon as the count has moved on, however long before its wait the call came.
class Wakeup {
 public:
  void notify() {
    base::MutexLock lk(mu_);
    ++count_;
    cv_.notifyAll();
  }
  uint64_t count() const {
    base::MutexLock lk(mu_);
    return count_;
  }
  // Waits until the count differs from `seen` (a value of count()).
  void waitPast(uint64_t seen) const {
    base::MutexLock lk(mu_);
    cv_.wait(mu_, [&]() REQUIRES(mu_) { return count_ != seen; });
  }

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  uint64_t count_ GUARDED_BY(mu_) = 0;
};

// A bounded first-in first-out queue: producers never wait (a full queue drops the new item),
// consumers wait for items, for close(), or for a time-out.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  // Adds the item unless the queue is full or closed; false when it was dropped.
  bool tryPush(T item) {
    base::MutexLock lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(item));
    cv_.notifyOne();
    return true;
  }

  // Takes one item without waiting.
  std::optional<T> tryPop() {
    base::MutexLock lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  // Waits up to `timeout` for at least one item, then takes every queued item (oldest first).
  // Empty when the time ran out or the queue was closed and drained.
  template <class Rep, class Period>
  std::vector<T> waitDrain(std::chrono::duration<Rep, Period> timeout) {
    base::MutexLock lk(mu_);
    cv_.waitFor(mu_, timeout, [&]() REQUIRES(mu_) { return closed_ || !q_.empty(); });
    std::vector<T> out;
    out.reserve(q_.size());
    for (auto& v : q_) out.push_back(std::move(v));
    q_.clear();
    return out;
  }

  // Waits for at least one item or close(), then takes every queued item (oldest first). Empty
  // only when the queue was closed and drained.
  std::vector<T> waitDrain() {
    base::MutexLock lk(mu_);
    cv_.wait(mu_, [&]() REQUIRES(mu_) { return closed_ || !q_.empty(); });
    std::vector<T> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
    q_.clear();
    return out;
  }

  // Takes every queued item without waiting.
  std::vector<T> drain() { return waitDrain(std::chrono::milliseconds(0)); }

  // Wakes every waiter; later pushes are dropped. Items already queued can still be drained.
  void close() {
    base::MutexLock lk(mu_);
    closed_ = true;
    cv_.notifyAll();
  }
  bool closed() const {
    base::MutexLock lk(mu_);
    return closed_;
  }
  size_t size() const {
    base::MutexLock lk(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<T> q_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tarnlink::engine
