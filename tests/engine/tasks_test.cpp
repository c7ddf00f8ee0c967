// Background work of the App: tasks that end are joined while the engine runs on.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "common/wait.hpp"
#include "engine/queue.hpp"
#include "engine/tasks.hpp"

namespace tarnlink::engine::testing {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, ThreadsOfEndedTasksAreJoinedWhileOthersRunOn) {
  Tasks tasks;
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  tasks.spawn([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  for (int i = 0; i < 40; ++i) tasks.spawn([&] { ++ran; });

  // Only the long-running task keeps its thread once the short ones are over.
  testkit::waitUntil([&] { return tasks.threadCount() <= 1; });
  EXPECT_EQ(tasks.threadCount(), 1u);
  EXPECT_EQ(ran.load(), 40);

  release = true;
  tasks.stop();
  EXPECT_EQ(tasks.threadCount(), 0u);
}

// Starts threads as usual, except that the next `refuse` starts fail the way the system fails
// when it is out of threads.
struct RefusingStarter {
  std::atomic<int> refuse{0};
  ThreadGroup::Starter starter() {
    return [this](std::function<void()> fn) {
      if (refuse.fetch_sub(1) > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(fn));
    };
  }
};

TEST(Tasks, AThreadThatCannotStartCostsOnlyItsTask) {
  Tasks tasks;
  RefusingStarter s;
  tasks.setThreadStarter(s.starter());

  // A spawned task: the refused one is dropped and reported, the next one runs.
  s.refuse = 1;
  std::atomic<bool> refusedRan{false};
  OneShot nextRan;
  EXPECT_FALSE(tasks.spawn([&] { refusedRan = true; }));
  EXPECT_TRUE(tasks.spawn([&] { nextRan.raise(); }));
  EXPECT_TRUE(nextRan.waitFor(30s));

  // A lane whose thread cannot start drops that job; the next job starts the lane.
  s.refuse = 1;
  std::atomic<int> laneRan{0};
  tasks.laterOn("clipboard", [&] { laneRan += 1; });
  tasks.laterOn("clipboard", [&] { laneRan += 10; });
  tasks.laterOn("clipboard", [&] { laneRan += 100; });
  s.refuse = 1;
  tasks.laterOn("spare", [&] { laneRan += 1000; });  // a lane that never gets a thread
  tasks.flush();
  EXPECT_EQ(laneRan.load(), 110);

  // Quick jobs never needed a thread of their own.
  OneShot jobRan;
  tasks.later([&] { jobRan.raise(); });
  EXPECT_TRUE(jobRan.waitFor(30s));

  tasks.stop();
  EXPECT_FALSE(refusedRan.load());
  EXPECT_FALSE(tasks.spawn([] {})) << "nothing starts after stop()";
}

// A task that throws ends its own thread, not the program; its group reaps it like any other.
TEST(Tasks, ATaskThatThrowsEndsOnlyItself) {
  Tasks tasks;
  EXPECT_TRUE(tasks.spawn([] { throw std::runtime_error("disk on fire\n2026-01-01 00:00:00  Forged"); }));
  OneShot nextRan;
  EXPECT_TRUE(tasks.spawn([&] { nextRan.raise(); }));
  EXPECT_TRUE(nextRan.waitFor(30s));
  testkit::waitUntil([&] { return tasks.threadCount() == 0; });
  EXPECT_EQ(tasks.threadCount(), 0u);
  bool logged = false;
  for (const std::string& l : recentLogs(Logger::kRecentMax))
    logged |= l.ends_with("  A background task ended by an error: disk on fire\\n2026-01-01 00:00:00  Forged");
  EXPECT_TRUE(logged);
  tasks.stop();
}

// A thread of a task's own (a transfer's reader or writer) starts the way spawned tasks do, and a
// start the system refuses is an error naming it.
TEST(Tasks, AThreadOfATaskThatCannotStartIsAnErrorNamingIt) {
  Tasks tasks;
  RefusingStarter s;
  tasks.setThreadStarter(s.starter());
  s.refuse = 1;
  std::atomic<bool> ran{false};
  auto refused = tasks.startThread("the file writer", [&] { ran = true; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "could not start the file writer: " + std::make_error_code(std::errc::resource_unavailable_try_again).message());

  auto started = tasks.startThread("the file writer", [&] { ran = true; });
  ASSERT_TRUE(started.has_value()) << started.error().text();
  started->join();
  EXPECT_TRUE(ran.load());

  // Without a starter of the test's, and with a body that throws: the thread ends, the test lives.
  auto plain = startThread("the reply reader", [] { throw std::runtime_error("bad reply"); });
  ASSERT_TRUE(plain.has_value());
  plain->join();
  bool logged = false;
  for (const std::string& l : recentLogs(Logger::kRecentMax)) logged |= l.ends_with("  The reply reader ended by an error: bad reply");
  EXPECT_TRUE(logged);
  tasks.stop();
}

// stop() may come from one of the tasks themselves (the last owner of the engine let go there):
// it joins every other thread and leaves its own to end.
TEST(Tasks, StopFromATaskJoinsTheOthers) {
  auto tasks = std::make_unique<Tasks>();
  OneShot release, otherEnded, stopped;
  ASSERT_TRUE(tasks->spawn([&] {
    release.wait();
    otherEnded.raise();
  }));
  ASSERT_TRUE(tasks->spawn([&] {
    release.raise();
    tasks->stop();
    EXPECT_TRUE(otherEnded.raised()) << "stop() returned before the other task ended";
    stopped.raise();
  }));
  EXPECT_TRUE(stopped.waitFor(30s));
  tasks->stop();
}

}  // namespace
}  // namespace tarnlink::engine::testing
