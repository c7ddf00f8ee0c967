// A bounded first-in first-out hand-off between the stages of a file transfer: a producer waits
// while it is full, a consumer waits while it is empty. Nothing is ever dropped. close() says the
// producer has no more (the consumer still takes what is queued); stop() ends every wait at once,
// on both sides, for a failure that makes the rest pointless.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tarnlink::engine {

template <class T>
class Handoff {
 public:
  explicit Handoff(size_t capacity) : cap_(capacity) {}

  // Waits for room, then queues the item; false (the item is not queued) once stopped or closed.
  bool push(T item) {
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return stopped_ || closed_ || q_.size() < cap_; });
    if (stopped_ || closed_) return false;
    q_.push_back(std::move(item));
    items_.notify_one();
    return true;
  }

  // Waits for an item; nullopt once stopped, or once closed with nothing left.
  std::optional<T> pop() {
    std::unique_lock lk(mu_);
    items_.wait(lk, [&] { return stopped_ || closed_ || !q_.empty(); });
    return takeLocked();
  }

  // As pop, waiting at most `d`: also nullopt when the time ran out (ended() tells the cases apart).
  template <class Rep, class Period>
  std::optional<T> popFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    items_.wait_for(lk, d, [&] { return stopped_ || closed_ || !q_.empty(); });
    return takeLocked();
  }

  // The producer is done: no more pushes; pops drain what is queued.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    items_.notify_all();
    room_.notify_all();
  }

  // Ends every wait now; what is queued stays unread.
  void stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    items_.notify_all();
    room_.notify_all();
  }

  // Nothing more will come out: stopped, or closed and drained.
  bool ended() const {
    std::lock_guard lk(mu_);
    return stopped_ || (closed_ && q_.empty());
  }

 private:
  std::optional<T> takeLocked() {
    if (stopped_ || q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    room_.notify_one();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable items_, room_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false, stopped_ = false;
};

}  // namespace tarnlink::engine
