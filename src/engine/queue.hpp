// Small synchronisation pieces of the engine: the one-shot quit signal and bounded queues that
// drop on overflow (a peer's send queue of 512, the cursor worker's queue of 16).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnlink::engine {

// Raised once; every background loop waits on it. Raising again does nothing.
class OneShot {
 public:
  // Returns true for the call that raised it.
  bool raise() {
    std::map<uint64_t, std::function<void()>> watchers;
    {
      std::lock_guard lk(mu_);
      if (raised_) return false;
      raised_ = true;
      cv_.notify_all();
      watchers.swap(watchers_);
    }
    for (auto& [id, fn] : watchers) fn();
    return true;
  }
  // Calls `fn` once when the shot is raised: on the raising thread after its lock is let go, or
  // at once on this thread when it was raised already. unwatch(id) forgets it; a call already
  // under way may still finish after that, so `fn` owns what it touches.
  uint64_t watch(std::function<void()> fn) const {
    {
      std::lock_guard lk(mu_);
      if (!raised_) {
        watchers_.emplace(++lastWatch_, std::move(fn));
        return lastWatch_;
      }
    }
    fn();
    return 0;
  }
  void unwatch(uint64_t id) const {
    std::lock_guard lk(mu_);
    watchers_.erase(id);
  }
  bool raised() const {
    std::lock_guard lk(mu_);
    return raised_;
  }
  // Waits up to `d`; true if raised.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return raised_; });
  }
  void wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
  mutable std::map<uint64_t, std::function<void()>> watchers_;
  mutable uint64_t lastWatch_ = 0;
};

// A wake-up call that is never lost: notify() counts, and a waiter that saw an earlier count
// returns as soon as the count has moved on, however long before its wait the call came.
class Wakeup {
 public:
  void notify() {
    std::lock_guard lk(mu_);
    ++count_;
    cv_.notify_all();
  }
  uint64_t count() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  // Waits until the count differs from `seen` (a value of count()).
  void waitPast(uint64_t seen) const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ != seen; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t count_ = 0;
};

// A bounded first-in first-out queue: producers never wait (a full queue drops the new item),
// consumers wait for items, for close(), or for a time-out.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  // Adds the item unless the queue is full or closed; false when it was dropped.
  bool tryPush(T item) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(item));
    cv_.notify_one();
    return true;
  }

  // Takes one item without waiting.
  std::optional<T> tryPop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  // Waits up to `timeout` for at least one item, then takes every queued item (oldest first).
  // Empty when the time ran out or the queue was closed and drained.
  template <class Rep, class Period>
  std::vector<T> waitDrain(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); });
    std::vector<T> out;
    out.reserve(q_.size());
    for (auto& v : q_) out.push_back(std::move(v));
    q_.clear();
    return out;
  }

  // Waits for at least one item or close(), then takes every queued item (oldest first). Empty
  // only when the queue was closed and drained.
  std::vector<T> waitDrain() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    std::vector<T> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
    q_.clear();
    return out;
  }

  // Takes every queued item without waiting.
  std::vector<T> drain() { return waitDrain(std::chrono::milliseconds(0)); }

  // Wakes every waiter; later pushes are dropped. Items already queued can still be drained.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace tarnlink::engine
