// The transfer records that both PCs keep for the dashboard: the 20 most recent transfers, sent
// or received, each changed only through updateTransfer() under the list's own mutex. That mutex is
// independent of the App's and is taken after it when both are needed (the state answer reads
// the views while holding the App lock).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.hpp"

namespace tarnlink::engine {

// One file transfer as the dashboard shows it.
struct Transfer {
  std::string ID;      // "id": the same on both PCs
  bool Send = false;   // "send": true on the sending PC
  std::string Peer;    // "peer": the other PC's machine name
  std::string Name;    // "name": display name of what is sent
  int64_t Files = 0;   // "files": files, not folders
  int64_t Bytes = 0;   // "bytes": sent or written so far
  int64_t Total = 0;   // "total": announced bytes
  std::string State;   // "state": "sending", "receiving", "done", "failed"
  std::string Error;   // "error", left out when empty
  std::string Folder;  // "folder", left out when empty (receiver only)
  std::chrono::steady_clock::time_point Started{};  // not serialised
  double Rate = 0;     // "rate": bytes per second since Started
};

// The record as JSON, members in their fixed order.
nlohmann::ordered_json transferJson(const Transfer& t);

class TransferList {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMax = 20;

  TransferList() = default;
  TransferList(const TransferList&) = delete;
  TransferList& operator=(const TransferList&) = delete;

  // Stamps Started and appends the record; the oldest go when more than 20 are kept. The caller
  // keeps its pointer for updateTransfer() (also after the record has left the list).
  void trackTransfer(const std::shared_ptr<Transfer>& t);
  // Applies `change` under the list's mutex; then, once more than 0.5 s have passed since
  // Started, sets Rate to Bytes per elapsed second.
  void updateTransfer(const std::shared_ptr<Transfer>& t, const std::function<void(Transfer&)>& change);
  // Copies of the records, newest first.
  std::vector<Transfer> transferViews() const;
  // The same as a JSON array for the state answer.
  nlohmann::ordered_json transferViewsJson() const;
  // A copy of one record taken under the mutex.
  Transfer snapshot(const std::shared_ptr<Transfer>& t) const;

  // Tests: the clock that stamps and rates records.
  void setClock(std::function<Clock::time_point()> now);

 private:
  Clock::time_point now() const REQUIRES(mu_) { return now_ ? now_() : Clock::now(); }
  mutable base::Mutex mu_;
  std::deque<std::shared_ptr<Transfer>> list_ GUARDED_BY(mu_);  // oldest first
  std::function<Clock::time_point()> now_ GUARDED_BY(mu_);
};

}  // namespace tarnlink::engine
