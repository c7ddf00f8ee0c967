#include "platform/httpclient.hpp"

#include <utility>

#include "base/text.hpp"
#include "base/thread_annotations.hpp"

namespace tarnlink::platform {

std::string statusText(int status, std::string_view reason) {
  if (!reason.empty()) return std::to_string(status) + " " + std::string(reason);
  static const std::pair<int, const char*> kPhrases[] = {
      {200, "OK"},           {201, "Created"},         {204, "No Content"},          {206, "Partial Content"},
      {301, "Moved Permanently"}, {302, "Found"},      {303, "See Other"},           {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"},    {404, "Not Found"},       {405, "Method Not Allowed"},  {408, "Request Timeout"},
      {410, "Gone"},         {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"},  {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (auto [code, phrase] : kPhrases)
    if (code == status) return std::to_string(status) + " " + phrase;
  return std::to_string(status);
}

const Error ErrHttpTimeout("http request timed out");
const Error ErrHttpCancelled("http request cancelled");

void HttpCancel::cancel() {
  base::MutexLock lk(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  // Under the lock, so a client that disarms has its wake-up finished before it goes on.
  if (wake_) std::exchange(wake_, nullptr)();
}

bool HttpCancel::cancelled() const {
  base::MutexLock lk(mu_);
  return cancelled_;
}

bool HttpCancel::arm(std::function<void()> wake) {
  base::MutexLock lk(mu_);
  if (cancelled_) return false;
  wake_ = std::move(wake);
  return true;
}

void HttpCancel::disarm() {
  base::MutexLock lk(mu_);
  wake_ = nullptr;
}

std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

bool HttpResponse::hasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFold(h.first, name)) return true;
  return false;
}

}  // namespace tarnlink::platform
