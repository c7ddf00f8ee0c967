// The one-shot signal: raised once, waited on by any number of threads (the engine's quit, a
// connection's end, the tray helper's stop).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "base/thread_annotations.hpp"

namespace tarnlink::base {

// Raised once; every background loop waits on it. Raising again does nothing.
class OneShot {
 public:
  // Returns true for the call that raised it.
  bool raise() {
    std::map<uint64_t, std::function<void()>> watchers;
    {
      MutexLock lk(mu_);
      if (raised_) return false;
      raised_ = true;
      cv_.notifyAll();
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
      MutexLock lk(mu_);
      if (!raised_) {
        watchers_.emplace(++lastWatch_, std::move(fn));
        return lastWatch_;
      }
    }
    fn();
    return 0;
  }
  void unwatch(uint64_t id) const {
    MutexLock lk(mu_);
    watchers_.erase(id);
  }
  bool raised() const {
    MutexLock lk(mu_);
    return raised_;
  }
  // Waits up to `d`; true if raised.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    MutexLock lk(mu_);
    return cv_.waitFor(mu_, d, [&]() REQUIRES(mu_) { return raised_; });
  }
  void wait() const {
    MutexLock lk(mu_);
    cv_.wait(mu_, [&]() REQUIRES(mu_) { return raised_; });
  }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool raised_ GUARDED_BY(mu_) = false;
  mutable std::map<uint64_t, std::function<void()>> watchers_ GUARDED_BY(mu_);
  mutable uint64_t lastWatch_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarnlink::base
