#include "http/message.hpp"

#include "base/text.hpp"

namespace tarnlink::http {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string_view Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

size_t Request::headerCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers)
    if (equalFold(h.first, name)) ++n;
  return n;
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key = queryUnescape(part.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : queryUnescape(part.substr(eq + 1));
  }
  return std::nullopt;
}

void Response::set(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers)
    if (equalFold(k, name)) {
      v = value;
      return;
    }
  headers.emplace_back(std::string(name), std::string(value));
}

std::string_view Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

bool Response::has(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFold(h.first, name)) return true;
  return false;
}

void splitTarget(Request& r) {
  size_t q = r.target.find('?');
  if (q == std::string::npos) {
    r.path = r.target;
    r.query.clear();
  } else {
    r.path = r.target.substr(0, q);
    r.query = r.target.substr(q + 1);
  }
}

std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tarnlink::http
