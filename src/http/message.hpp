// Plain request and reply records of the local HTTP server. Route handlers work on these alone, so
// they never see the HTTP library and can be tested by calling them directly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnlink::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // request target as sent, e.g. "/api/tray?since=3"
  std::string path;    // the target up to "?"
  std::string query;   // the target after "?", "" when none
  Headers headers;     // in arrival order
  std::string body;

  // Value of the first header of that name, "" when absent.
  std::string_view header(std::string_view name) const;
  // How many headers of that name arrived.
  size_t headerCount(std::string_view name) const;
  // The first query parameter of that name, percent-decoded; nullopt when absent.
  std::optional<std::string> queryValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Sets a header, replacing any earlier one of the same name.
  void set(std::string_view name, std::string_view value);
  std::string_view header(std::string_view name) const;
  bool has(std::string_view name) const;
};

// A handler fills the reply for one request. It runs on the connection's own thread.
using Handler = std::function<void(const Request&, Response&)>;

// Splits a target into path and query.
void splitTarget(Request& r);

// Percent-decoding of one query component ("+" is a space); malformed escapes stay as they are.
std::string queryUnescape(std::string_view s);

}  // namespace tarnlink::http
