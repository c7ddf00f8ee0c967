// Background work of the App. Quick jobs (log lines, notifications, delayed zone hides) run one
// after another on one worker thread, so producers under the App lock only queue a closure. Work
// that can block (the clipboard waits for the program that owns it) runs on a lane of its own, a
// second worker that holds up nothing else; long-running tasks (desk loop, cursor worker, dial
// loop, ...) get a thread each. Every thread is joined by stop(), so nothing outlives the App.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
  // Runs `fn` on the worker of `lane` (a thread of its own, started at first use), after the jobs
  // queued there before. Never waits. Dropped after stop(); jobs still queued then are dropped.
  void laterOn(const std::string& lane, std::function<void()> fn);
  // Starts a long-running task on a thread of its own; it must end when the App's quit is raised.
  // Threads of tasks that have ended are joined here, so short tasks (an update check, a file
  // send) do not pile up for the life of the engine.
  void spawn(std::function<void()> fn);
  // Threads started by spawn() and not joined yet, after joining those whose task has ended.
  size_t threadCount();
  // Waits until every job due so far has run, on the lanes too (tests).
  void flush();
  // Moves the clock of later() forward by `d` (tests): jobs due within it become due now.
  void advance(std::chrono::milliseconds d);
  // Stops the clock of later() (tests): from now on it moves only by advance(), so a job is due
  // exactly when the test says, however slowly the test itself runs.
  void holdClock();
  // Runs the jobs already due, drops the rest, and joins every thread. Safe to call twice.
  void stop();

 private:
  void worker();
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;
  bool stopping_ = false;
  bool busy_ = false;
  struct Spawned {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  struct Lane {
    std::deque<std::function<void()>> jobs;
    bool busy = false;
    std::thread thread;
  };
  void laneWorker(Lane& lane);
  // Caller holds mu_.
  void reapLocked();
  std::chrono::steady_clock::time_point nowLocked() const;
  std::chrono::steady_clock::duration skew_{0};
  bool held_ = false;
  std::chrono::steady_clock::time_point heldAt_{};
  bool lanesIdleLocked() const;
  std::thread worker_;
  std::vector<Spawned> threads_;
  std::map<std::string, std::unique_ptr<Lane>> lanes_;
};

}  // namespace tarnlink::engine
