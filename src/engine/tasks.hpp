// Background work of the App. Quick jobs (log lines, notifications, clipboard pushes, delayed zone
// hides) run one after another on one worker thread, so producers under the App lock only queue a
// closure; long-running tasks (desk loop, cursor worker, dial loop, ...) get a thread each. Every
// thread is joined by stop(), so nothing outlives the App.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnlink::engine {

class Tasks {
 public:
  Tasks();
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs `fn` on the worker thread, after `delay`. Never waits. Dropped after stop().
  void later(std::function<void()> fn, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Starts a long-running task on a thread of its own; it must end when the App's quit is raised.
  void spawn(std::function<void()> fn);
  // Waits until every job due so far has run (tests).
  void flush();
  // Runs the jobs already due, drops the rest, and joins every thread. Safe to call twice.
  void stop();

 private:
  void worker();
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;
  bool stopping_ = false;
  bool busy_ = false;
  std::thread worker_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnlink::engine
