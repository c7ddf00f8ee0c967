#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/wait.hpp"

namespace tarnlink::base {
namespace {

using namespace std::chrono_literals;

TEST(TestClockTest, StandsStillUntilMovedAndMovesByExactlyWhatItIsTold) {
  TestClock clock;
  const auto t0 = clock.now();
  std::this_thread::sleep_for(5ms);  // real time passes; this clock does not
  EXPECT_EQ(clock.now(), t0);
  clock.advance(799ms);
  clock.advance(1ms);
  EXPECT_EQ(clock.now() - t0, 800ms);
}

// A waiter under its own mutex, as the task worker and the send queue wait: it waits for `at` on
// the clock and notes the time it saw when the wait ended.
struct Waiter {
  Clock& clock;
  Clock::Time at;
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  Clock::Time seen GUARDED_BY(mu){};
  std::thread thread;

  Waiter(Clock& c, Clock::Time when) : clock(c), at(when) {
    thread = std::thread([this] {
      MutexLock lk(mu);
      while (clock.waitUntil(cv, mu, at)) {
      }
      seen = clock.now();
      done = true;
    });
  }
  ~Waiter() { thread.join(); }
  bool finished() EXCLUDES(mu) {
    MutexLock lk(mu);
    return done;
  }
  Clock::Time seenAt() EXCLUDES(mu) {
    MutexLock lk(mu);
    return seen;
  }
};

// The wait ends when the clock reaches its time, woken by the move itself (a wake-up lost between
// the waiter's look at the clock and its wait would leave it waiting for ever), and not before.
TEST(TestClockTest, AWaitEndsWhenAMoveReachesItsTime) {
  for (int round = 0; round < 20; ++round) {
    TestClock clock;
    const auto t0 = clock.now();
    Waiter w(clock, t0 + 100ms);
    clock.advance(99ms);
    clock.advance(1ms);
    ASSERT_TRUE(testkit::waitUntil([&] { return w.finished(); })) << "round " << round;
    EXPECT_EQ(w.seenAt() - t0, 100ms) << "round " << round;
  }
  // A time already come does not wait at all.
  TestClock clock;
  Mutex mu;
  CondVar cv;
  MutexLock lk(mu);
  EXPECT_FALSE(clock.waitUntil(cv, mu, clock.now()));
}

// The real clock is the steady clock, and its wait ends at the time.
TEST(RealClockTest, IsTheSteadyClock) {
  Clock& clock = realClock();
  const auto before = std::chrono::steady_clock::now();
  const auto now = clock.now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::steady_clock::now());
  Mutex mu;
  CondVar cv;
  MutexLock lk(mu);
  const auto at = clock.now() + 20ms;
  while (clock.waitUntil(cv, mu, at)) {
  }
  EXPECT_GE(std::chrono::steady_clock::now(), at);
}

}  // namespace
}  // namespace tarnlink::base
