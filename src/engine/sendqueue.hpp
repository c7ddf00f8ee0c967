// Files sent from Explorer arrive one path per request; the paths for one PC that arrive less than
// 900 ms apart are gathered into one transfer. Each new path for a PC restarts that PC's timer;
// when it expires the batch (duplicates removed ignoring letter case, order kept) is handed to the
// file sender on a task of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"

namespace tarnlink::engine {

class App;

// Starts one transfer of `paths` to the PC `target` and returns when it ended. The file transfer
// work provides it; until then sendFilesUnavailable stands in.
using SendFilesFn = std::function<Error(App&, const std::string& target, const std::vector<std::string>& paths)>;

// "file transfer is not available yet"
extern const Error ErrTransferUnavailable;
Error sendFilesUnavailable(App&, const std::string& target, const std::vector<std::string>& paths);

// The paths without later duplicates that differ only in letter case; first occurrences, in order.
std::vector<std::string> uniqueIgnoringCase(const std::vector<std::string>& paths);

class SendQueue {
 public:
  explicit SendQueue(App& app, SendFilesFn send = sendFilesUnavailable,
                     std::chrono::milliseconds window = std::chrono::milliseconds(900));
  // Pending batches are dropped (the engine is ending); transfers already started run on.
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Adds paths to the target's batch and (re)starts its timer.
  void queueSend(const std::string& target, const std::vector<std::string>& paths);

 private:
  struct Batch {
    std::vector<std::string> paths;
    std::chrono::steady_clock::time_point due;
  };
  void loop();
  void flush(const std::string& target, std::vector<std::string> paths);

  App& app_;
  SendFilesFn send_;
  std::chrono::milliseconds window_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::map<std::string, Batch> batches_ GUARDED_BY(mu_);  // by target
  std::thread timer_;
};

}  // namespace tarnlink::engine
