#include "platform/httpclient.hpp"

namespace tarnlink::platform {

namespace {
bool sameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

const Error ErrHttpTimeout("http request timed out");
const Error ErrHttpCancelled("http request cancelled");

std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameFold(k, name)) return v;
  return {};
}

bool HttpResponse::hasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (sameFold(h.first, name)) return true;
  return false;
}

}  // namespace tarnlink::platform
