// Knowing in a test that a call really waits for its socket, through the socket layer's wait hook:
// a test that closes a socket (or moves a deadline) to wake a blocked call does so only once the
// call is inside its wait, so it cannot pass by closing before the call began.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "net/net.hpp"

namespace tarnlink::testkit {

// Records, while it lives, which threads have been about to wait for what. One at a time.
class SocketWaits {
 public:
  SocketWaits() {
    clear();
    net::setWaitHookForTests(&SocketWaits::seen);
  }
  ~SocketWaits() {
    net::setWaitHookForTests(nullptr);
    clear();
  }
  SocketWaits(const SocketWaits&) = delete;
  SocketWaits& operator=(const SocketWaits&) = delete;

  // Waits until thread `id` is about to wait for `what` in the socket layer; false when it did not
  // within `limit`.
  bool waitFor(std::thread::id id, net::Waiting what, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    State& s = state();
    std::unique_lock lk(s.mu);
    return s.cv.wait_for(lk, limit, [&] { return s.waits.count({id, what}) > 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::pair<std::thread::id, net::Waiting>> waits;
  };
  // Never destroyed: a hook call that is still running when the test ends finds it.
  static State& state() {
    static State* s = new State;
    return *s;
  }
  static void clear() {
    State& s = state();
    std::lock_guard lk(s.mu);
    s.waits.clear();
  }
  static void seen(net::Waiting what) {
    State& s = state();
    std::lock_guard lk(s.mu);
    s.waits.insert({std::this_thread::get_id(), what});
    s.cv.notify_all();
  }
};

// `fn` run on a thread of its own, whose id a test can hand to SocketWaits::waitFor; the result
// arrives in `result`, and the thread is joined at the end.
template <class T>
class CallOnThread {
 public:
  template <class F>
  explicit CallOnThread(F fn) {
    std::packaged_task<T()> task(std::move(fn));
    result = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~CallOnThread() {
    if (thread_.joinable()) thread_.join();
  }
  CallOnThread(const CallOnThread&) = delete;
  CallOnThread& operator=(const CallOnThread&) = delete;

  std::thread::id id() const { return thread_.get_id(); }
  std::future<T> result;

 private:
  std::thread thread_;
};

}  // namespace tarnlink::testkit
