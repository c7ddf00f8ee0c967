#include "base/clock.hpp"

#include <algorithm>

namespace tarnlink::base {

namespace {

class RealClock final : public Clock {
 public:
  Time now() const override { return std::chrono::steady_clock::now(); }
  bool waitUntil(CondVar& cv, Mutex& mu, Time at) override REQUIRES(mu) { return cv.waitUntil(mu, at); }
};

}  // namespace

Clock& realClock() {
  static RealClock clock;
  return clock;
}

Clock::Time TestClock::now() const {
  MutexLock lk(mu_);
  return now_;
}

bool TestClock::waitUntil(CondVar& cv, Mutex& mu, Time at) {
  {
    MutexLock lk(mu_);
    if (now_ >= at) return false;
    waiters_.push_back({&cv, &mu});
  }
  // advance() takes `mu` before it notifies, and the caller holds `mu` from its last look at its
  // state until this wait lets it go: a move of the clock in between is never missed.
  cv.wait(mu);
  MutexLock lk(mu_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == &cv && w.mu == &mu; });
  if (it != waiters_.end()) waiters_.erase(it);
  return now_ < at;
}

void TestClock::advance(Duration d) {
  std::vector<Waiter> waiters;
  {
    MutexLock lk(mu_);
    now_ += d;
    waiters = waiters_;
  }
  for (const Waiter& w : waiters) {
    MutexLock lk(*w.mu);
    w.cv->notifyAll();
  }
}

}  // namespace tarnlink::base
