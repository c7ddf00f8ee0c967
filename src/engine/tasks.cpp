#include "engine/tasks.hpp"

namespace tarnlink::engine {

Tasks::Tasks() : worker_([this] { worker(); }) {}

Tasks::~Tasks() { stop(); }

std::chrono::steady_clock::time_point Tasks::nowLocked() const {
  return held_ ? heldAt_ : std::chrono::steady_clock::now() + skew_;
}

void Tasks::advance(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  if (held_)
    heldAt_ += d;
  else
    skew_ += d;
  cv_.notify_all();
}

void Tasks::holdClock() {
  std::lock_guard lk(mu_);
  if (held_) return;
  heldAt_ = nowLocked();
  held_ = true;
  cv_.notify_all();
}

void Tasks::later(std::function<void()> fn, std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  jobs_.emplace(nowLocked() + delay, std::move(fn));
  cv_.notify_all();
}

void Tasks::laterOn(const std::string& lane, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  std::unique_ptr<Lane>& l = lanes_[lane];
  if (!l) {
    l = std::make_unique<Lane>();
    Lane* raw = l.get();
    l->thread = std::thread([this, raw] { laneWorker(*raw); });
  }
  l->jobs.push_back(std::move(fn));
  cv_.notify_all();
}

void Tasks::laneWorker(Lane& lane) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_) return;
    if (lane.jobs.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto fn = std::move(lane.jobs.front());
    lane.jobs.pop_front();
    lane.busy = true;
    lk.unlock();
    try {
      fn();
    } catch (...) {
      // A failing job must not take the lane with it.
    }
    lk.lock();
    lane.busy = false;
    cv_.notify_all();
  }
}

bool Tasks::lanesIdleLocked() const {
  for (const auto& [name, l] : lanes_)
    if (l->busy || !l->jobs.empty()) return false;
  return true;
}

void Tasks::spawn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  reapLocked();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Spawned{std::thread([fn = std::move(fn), ended] {
                               fn();
                               ended->store(true);
                             }),
                             ended});
}

void Tasks::reapLocked() {
  // An ended task's thread is past its last statement, so joining it does not wait.
  std::erase_if(threads_, [](Spawned& t) {
    if (!t.ended->load()) return false;
    t.thread.join();
    return true;
  });
}

size_t Tasks::threadCount() {
  std::lock_guard lk(mu_);
  reapLocked();
  return threads_.size();
}

void Tasks::flush() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] {
    auto now = nowLocked();
    return stopping_ || (!busy_ && (jobs_.empty() || jobs_.begin()->first > now) && lanesIdleLocked());
  });
}

void Tasks::worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    auto now = nowLocked();
    if (!jobs_.empty() && jobs_.begin()->first <= now) {
      auto fn = std::move(jobs_.begin()->second);
      jobs_.erase(jobs_.begin());
      busy_ = true;
      lk.unlock();
      try {
        fn();
      } catch (...) {
        // A failing job must not take the worker (and every later job) with it.
      }
      lk.lock();
      busy_ = false;
      cv_.notify_all();
      continue;
    }
    if (stopping_) return;
    if (jobs_.empty() || held_)
      cv_.wait(lk);  // a held clock moves only by advance(), which wakes this wait
    else
      cv_.wait_until(lk, jobs_.begin()->first - skew_);
  }
}

void Tasks::stop() {
  std::vector<Spawned> threads;
  std::vector<std::thread> laneThreads;
  {
    std::lock_guard lk(mu_);
    if (stopping_ && !worker_.joinable() && threads_.empty() && lanes_.empty()) return;
    stopping_ = true;
    // Jobs that are not due yet (a delayed zone hide) are dropped; due ones still run. A lane's
    // queued jobs are dropped: each may wait on something outside the program.
    auto now = nowLocked();
    jobs_.erase(jobs_.upper_bound(now), jobs_.end());
    threads.swap(threads_);
    for (auto& [name, l] : lanes_) {
      l->jobs.clear();
      laneThreads.push_back(std::move(l->thread));
    }
    cv_.notify_all();
  }
  for (auto& t : threads)
    if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
  for (auto& t : laneThreads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

}  // namespace tarnlink::engine
