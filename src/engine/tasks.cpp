#include "engine/tasks.hpp"

#include <new>
#include <system_error>

#include "base/log.hpp"
#include "base/thread_annotations.hpp"

namespace tarnlink::engine {

// ---- ThreadGroup ---------------------------------------------------------------------------------

namespace {

// A log line from a text that begins inside a sentence ("could not start ...").
std::string sentence(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

Result<std::thread> startThread(std::string_view what, std::function<void()> fn, const ThreadStarter& starter) {
  std::function<void()> body = [fn = std::move(fn), what = std::string(what)]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      logf("{} ended by an error: {}", sentence(what), outsideText(e.what()));
    } catch (...) {
      logf("{} ended by an error", sentence(what));
    }
  };
  try {
    return starter ? starter(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(fmt::format("could not start {}: {}", what, e.code().message()));
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("could not start {}: out of memory", what));
  }
}

bool ThreadGroup::spawn(std::function<void()> fn) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> body = [fn = std::move(fn), ended]() mutable {
    // The task and what it holds are gone before its thread counts as ended, also when it throws.
    struct MarkEnded {
      std::atomic<bool>& ended;
      ~MarkEnded() { ended.store(true); }
    } mark{*ended};
    std::function<void()> task = std::move(fn);
    task();
  };
  base::MutexLock lk(mu_);
  if (stopped_) return false;
  reapLocked();
  auto t = startThread("a background task", std::move(body), starter_);
  if (!t) {
    logf("{}", sentence(t.error().text()));
    return false;
  }
  threads_.push_back(Entry{std::move(*t), std::move(ended)});
  return true;
}

void ThreadGroup::setStarter(Starter s) {
  base::MutexLock lk(mu_);
  starter_ = std::move(s);
}

Result<std::thread> ThreadGroup::start(std::string_view what, std::function<void()> fn) {
  Starter s;
  {
    base::MutexLock lk(mu_);
    s = starter_;
  }
  return startThread(what, std::move(fn), s);
}

void ThreadGroup::reapLocked() {
  // An ended task's thread is past its last statement, so joining it does not wait.
  std::erase_if(threads_, [](Entry& t) {
    if (!t.ended->load()) return false;
    t.thread.join();
    return true;
  });
}

size_t ThreadGroup::count() {
  base::MutexLock lk(mu_);
  reapLocked();
  return threads_.size();
}

void ThreadGroup::joinAll() {
  std::vector<Entry> all;
  {
    base::MutexLock lk(mu_);
    stopped_ = true;
    all.swap(threads_);
  }
  for (auto& t : all) {
    if (!t.thread.joinable()) continue;
    if (t.thread.get_id() == std::this_thread::get_id())
      t.thread.detach();  // the caller's own thread: it ends when the caller returns
    else
      t.thread.join();
  }
}

// ---- Tasks ---------------------------------------------------------------------------------------

Tasks::Tasks(base::Clock& clock) : clock_(clock), worker_([this] { worker(); }) {}

Tasks::~Tasks() { stop(); }

void Tasks::later(std::function<void()> fn, std::chrono::milliseconds delay) {
  base::MutexLock lk(mu_);
  if (stopping_) return;
  jobs_.emplace(clock_.now() + delay, std::move(fn));
  cv_.notifyAll();
}

void Tasks::laterOn(const std::string& lane, std::function<void()> fn) {
  base::MutexLock lk(mu_);
  if (stopping_) return;
  std::unique_ptr<Lane>& l = lanes_[lane];
  if (!l) {
    auto fresh = std::make_unique<Lane>();
    Lane* raw = fresh.get();
    if (!threads_.spawn([this, raw] { laneWorker(*raw); })) {
      lanes_.erase(lane);  // no thread for it now: this job is dropped, the next one tries again
      return;
    }
    l = std::move(fresh);
  }
  l->jobs.push_back(std::move(fn));
  cv_.notifyAll();
}

void Tasks::laneWorker(Lane& lane) {
  base::MutexLock lk(mu_);
  for (;;) {
    if (stopping_) return;
    if (lane.jobs.empty()) {
      cv_.wait(mu_);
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
    cv_.notifyAll();
  }
}

bool Tasks::lanesIdleLocked() const {
  for (const auto& [name, l] : lanes_)
    if (l->busy || !l->jobs.empty()) return false;
  return true;
}

bool Tasks::spawn(std::function<void()> fn) {
  {
    base::MutexLock lk(mu_);
    if (stopping_) return false;
  }
  return threads_.spawn(std::move(fn));  // refused once stop() has joined the threads
}

size_t Tasks::threadCount() { return threads_.count(); }

Result<std::thread> Tasks::startThread(std::string_view what, std::function<void()> fn) {
  return threads_.start(what, std::move(fn));
}

void Tasks::setThreadStarter(ThreadGroup::Starter s) { threads_.setStarter(std::move(s)); }

void Tasks::flush() {
  base::MutexLock lk(mu_);
  cv_.wait(mu_, [&]() REQUIRES(mu_) {
    auto now = clock_.now();
    return stopping_ || (!busy_ && (jobs_.empty() || jobs_.begin()->first > now) && lanesIdleLocked());
  });
}

void Tasks::worker() {
  base::MutexLock lk(mu_);
  for (;;) {
    auto now = clock_.now();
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
      cv_.notifyAll();
      continue;
    }
    if (stopping_) return;
    if (jobs_.empty())
      cv_.wait(mu_);
    else
      clock_.waitUntil(cv_, mu_, jobs_.begin()->first);
  }
}

void Tasks::stop() {
  {
    base::MutexLock lk(mu_);
    stopping_ = true;
    // Jobs that are not due yet (a delayed zone hide) are dropped; due ones still run. A lane's
    // queued jobs are dropped: each may wait on something outside the program.
    auto now = clock_.now();
    jobs_.erase(jobs_.upper_bound(now), jobs_.end());
    for (auto& [name, l] : lanes_) l->jobs.clear();
    cv_.notifyAll();
  }
  // Spawned tasks end on the App's quit, lanes on stopping_.
  threads_.joinAll();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id())
      worker_.detach();  // stopped from a job: the worker ends when that job returns
    else
      worker_.join();
  }
}

}  // namespace tarnlink::engine
