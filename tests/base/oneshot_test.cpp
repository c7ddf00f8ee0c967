#include "base/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarnlink::base {
namespace {

TEST(OneShot, RaisesOnceAndCallsEachWatcherOnce) {
  OneShot shot;
  std::vector<int> calls;
  const uint64_t first = shot.watch([&] { calls.push_back(1); });
  const uint64_t gone = shot.watch([&] { calls.push_back(2); });
  shot.watch([&] { calls.push_back(3); });
  EXPECT_NE(first, gone);
  shot.unwatch(gone);
  EXPECT_FALSE(shot.raised());
  EXPECT_TRUE(calls.empty());

  EXPECT_TRUE(shot.raise());
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  EXPECT_FALSE(shot.raise());  // a second raise calls nobody again
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  EXPECT_TRUE(shot.raised());

  // A watcher that comes after the raise runs at once, on this thread.
  EXPECT_EQ(shot.watch([&] { calls.push_back(4); }), 0u);
  EXPECT_EQ(calls, (std::vector<int>{1, 3, 4}));
  EXPECT_TRUE(shot.waitFor(std::chrono::hours(1)));
  shot.wait();
}

TEST(OneShot, WatcherMayTouchTheShotWhileItRuns) {
  // The watchers run after the lock is let go: one that asks the shot again does not deadlock.
  OneShot shot;
  bool seen = false;
  shot.watch([&] { seen = shot.raised() && !shot.raise(); });
  shot.raise();
  EXPECT_TRUE(seen);
}

TEST(OneShot, WaitsEndWhenAnotherThreadRaises) {
  OneShot shot, started;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  waiters.emplace_back([&] {
    started.raise();
    shot.wait();
    ++woke;
  });
  waiters.emplace_back([&] {
    if (shot.waitFor(std::chrono::hours(1))) ++woke;
  });
  ASSERT_TRUE(started.waitFor(std::chrono::seconds(30)));
  EXPECT_FALSE(shot.waitFor(std::chrono::milliseconds(1)));  // not raised: the wait runs out
  shot.raise();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 2);
}

}  // namespace
}  // namespace tarnlink::base
