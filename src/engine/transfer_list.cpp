#include "engine/transfer_list.hpp"

namespace tarnlink::engine {

nlohmann::ordered_json transferJson(const Transfer& t) {
  nlohmann::ordered_json j;
  j["id"] = t.ID;
  j["send"] = t.Send;
  j["peer"] = t.Peer;
  j["name"] = t.Name;
  j["files"] = t.Files;
  j["bytes"] = t.Bytes;
  j["total"] = t.Total;
  j["state"] = t.State;
  if (!t.Error.empty()) j["error"] = t.Error;
  if (!t.Folder.empty()) j["folder"] = t.Folder;
  j["rate"] = t.Rate;
  return j;
}

void TransferList::trackTransfer(const std::shared_ptr<Transfer>& t) {
  base::MutexLock lk(mu_);
  t->Started = now();
  list_.push_back(t);
  while (list_.size() > kMax) list_.pop_front();
}

void TransferList::updateTransfer(const std::shared_ptr<Transfer>& t, const std::function<void(Transfer&)>& change) {
  base::MutexLock lk(mu_);
  if (change) change(*t);
  double secs = std::chrono::duration<double>(now() - t->Started).count();
  if (secs > 0.5) t->Rate = double(t->Bytes) / secs;
}

std::vector<Transfer> TransferList::transferViews() const {
  base::MutexLock lk(mu_);
  std::vector<Transfer> out;
  out.reserve(list_.size());
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) out.push_back(**it);
  return out;
}

nlohmann::ordered_json TransferList::transferViewsJson() const {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const Transfer& t : transferViews()) a.push_back(transferJson(t));
  return a;
}

Transfer TransferList::snapshot(const std::shared_ptr<Transfer>& t) const {
  base::MutexLock lk(mu_);
  return *t;
}

void TransferList::setClock(std::function<Clock::time_point()> now) {
  base::MutexLock lk(mu_);
  now_ = std::move(now);
}

}  // namespace tarnlink::engine
