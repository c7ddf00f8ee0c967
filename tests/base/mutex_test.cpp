#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/thread_annotations.hpp"

namespace tarnlink::base {
namespace {

using namespace std::chrono_literals;

// A value under a mutex, as the program keeps one: a writer thread sets it and wakes the waiter.
struct Box {
  Mutex mu;
  CondVar cv;
  int value GUARDED_BY(mu) = 0;
  bool writerHeldLock GUARDED_BY(mu) = false;

  void set(int v) EXCLUDES(mu) {
    MutexLock lk(mu);
    value = v;
    writerHeldLock = true;
    cv.notifyAll();
  }
};

// Whether another thread can take `mu` now (it lets it go again at once).
bool takenFromAnotherThread(Mutex& mu) {
  bool taken = false;
  std::thread([&] {
    if (mu.try_lock()) {
      taken = true;
      mu.unlock();
    }
  }).join();
  return taken;
}

// The wait drops the mutex while it sleeps: the writer takes it to set the value, and the waiter
// wakes holding it again, with the value the writer left.
TEST(CondVarTest, AWaitDropsTheMutexAndWakesHoldingItWhenThePredicateHolds) {
  Box box;
  std::thread writer;
  {
    MutexLock lk(box.mu);
    writer = std::thread([&] {
      box.set(1);
      box.set(2);
    });
    box.cv.wait(box.mu, [&]() REQUIRES(box.mu) { return box.value == 2; });
    EXPECT_EQ(box.value, 2);
    EXPECT_TRUE(box.writerHeldLock);
    // Held again: try_lock from another thread fails until this scope ends.
    EXPECT_FALSE(takenFromAnotherThread(box.mu));
  }
  writer.join();
}

// The timed waits: false when the time passed with the predicate still false, true as soon as a
// change made it true; and the mutex is held again after either.
TEST(CondVarTest, TimedWaitsTellATimeOutFromAChange) {
  Box box;
  {
    MutexLock lk(box.mu);
    EXPECT_FALSE(box.cv.waitFor(box.mu, 20ms, [&]() REQUIRES(box.mu) { return box.value == 1; }));
    EXPECT_FALSE(box.cv.waitUntil(box.mu, std::chrono::steady_clock::now() + 20ms,
                                  [&]() REQUIRES(box.mu) { return box.value == 1; }));
    box.value = 0;  // still held: the analysis and the lock agree
  }
  std::thread writer([&] { box.set(1); });
  {
    MutexLock lk(box.mu);
    EXPECT_TRUE(box.cv.waitFor(box.mu, 30s, [&]() REQUIRES(box.mu) { return box.value == 1; }));
    EXPECT_EQ(box.value, 1);
  }
  writer.join();
  // A predicate that already holds returns at once, even with no time left.
  MutexLock lk(box.mu);
  EXPECT_TRUE(box.cv.waitUntil(box.mu, std::chrono::steady_clock::now() - 1s, [&]() REQUIRES(box.mu) { return true; }));
}

// MutexLock's unlock() lets another thread in; lock() takes the mutex back for the rest of the scope.
TEST(MutexLockTest, UnlockLetsAnotherThreadInAndLockTakesItBack) {
  Box box;
  MutexLock lk(box.mu);
  lk.unlock();
  std::thread([&] { box.set(5); }).join();
  lk.lock();
  EXPECT_EQ(box.value, 5);
  EXPECT_FALSE(takenFromAnotherThread(box.mu));
}

}  // namespace
}  // namespace tarnlink::base
