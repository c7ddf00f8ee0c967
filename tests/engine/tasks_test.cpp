// Background work of the App: tasks that end are joined while the engine runs on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (tasks.threadCount() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tasks.threadCount(), 1u);
  EXPECT_EQ(ran.load(), 40);

  release = true;
  tasks.stop();
  EXPECT_EQ(tasks.threadCount(), 0u);
}

}  // namespace
}  // namespace tarnlink::engine::testing
