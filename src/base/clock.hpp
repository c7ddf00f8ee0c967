// The engine's one clock. Code that times something (a window that closes after a while, a retry
// that waits, a job due later) reads now() from the Clock it was handed and waits through it, so
// a test hands in a TestClock that moves only when the test moves it: a delay is over exactly when
// the test says, however slowly the test itself runs.
#pragma once

#include <chrono>
#include <vector>

#include "base/thread_annotations.hpp"

namespace tarnlink::base {

class Clock {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual Time now() const = 0;
  // Waits on `cv` until `at` on this clock or a notify of `cv`, with `mu` (held by the caller)
  // let go meanwhile. False when `at` has come. Like any wait it may also return early: callers
  // look at their state again and wait again.
  virtual bool waitUntil(CondVar& cv, Mutex& mu, Time at) REQUIRES(mu) = 0;
};

// The steady clock of the system.
Clock& realClock();

// A clock that stands still until advance() moves it, and then wakes every wait on it.
class TestClock final : public Clock {
 public:
  TestClock() = default;
  Time now() const override EXCLUDES(mu_);
  bool waitUntil(CondVar& cv, Mutex& mu, Time at) override REQUIRES(mu) EXCLUDES(mu_);
  // Moves the clock on by `d`: what falls due within it is due now.
  void advance(Duration d) EXCLUDES(mu_);

 private:
  struct Waiter {
    CondVar* cv;
    Mutex* mu;
  };
  mutable Mutex mu_;
  Time now_ GUARDED_BY(mu_){std::chrono::hours(1)};  // not 0: "0 = no time" in some callers
  std::vector<Waiter> waiters_ GUARDED_BY(mu_);
};

}  // namespace tarnlink::base
