#include "engine/sendqueue.hpp"

#include <unordered_set>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "engine/app.hpp"

namespace tarnlink::engine {

const Error ErrTransferUnavailable("file transfer is not available yet");

Error sendFilesUnavailable(App&, const std::string&, const std::vector<std::string>&) {
  return ErrTransferUnavailable;
}

std::vector<std::string> uniqueIgnoringCase(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& p : paths)
    if (seen.insert(foldCase(p)).second) out.push_back(p);
  return out;
}

SendQueue::SendQueue(App& app, SendFilesFn send, std::chrono::milliseconds window)
    : app_(app), send_(std::move(send)), window_(window) {
  timer_ = std::thread([this] { loop(); });
}

SendQueue::~SendQueue() {
  {
    base::MutexLock lk(mu_);
    stopping_ = true;
  }
  cv_.notifyAll();
  timer_.join();
}

void SendQueue::queueSend(const std::string& target, const std::vector<std::string>& paths) {
  {
    base::MutexLock lk(mu_);
    Batch& b = batches_[target];
    b.paths.insert(b.paths.end(), paths.begin(), paths.end());
    b.due = app_.clock.now() + window_;
  }
  cv_.notifyAll();
}

void SendQueue::loop() {
  base::MutexLock lk(mu_);
  while (!stopping_) {
    auto now = app_.clock.now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = batches_.begin(); it != batches_.end();) {
      if (it->second.due <= now) {
        std::string target = it->first;
        std::vector<std::string> paths = std::move(it->second.paths);
        it = batches_.erase(it);
        lk.unlock();
        flush(target, std::move(paths));
        lk.lock();
        it = batches_.begin();  // the map may have changed meanwhile
        now = app_.clock.now();
        next = std::chrono::steady_clock::time_point::max();
      } else {
        next = std::min(next, it->second.due);
        ++it;
      }
    }
    if (stopping_) break;
    if (next == std::chrono::steady_clock::time_point::max())
      cv_.wait(mu_);
    else
      app_.clock.waitUntil(cv_, mu_, next);
  }
}

void SendQueue::flush(const std::string& target, std::vector<std::string> paths) {
  paths = uniqueIgnoringCase(paths);
  App* app = &app_;
  SendFilesFn send = send_;
  app_.tasks.spawn([app, send, target, paths = std::move(paths)] {
    if (Error e = send(*app, target, paths); e.failed()) logf("Send to {} failed: {}", target, e.text());
  });
}

}  // namespace tarnlink::engine
