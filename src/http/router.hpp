// The two request checks of the local server and its route table.
//   host check: every request must name this PC itself ("127.0.0.1" or "localhost", any port);
//   token guard: every "/api/" route needs the process's token, and a JSON body unless it is a GET.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "http/message.hpp"

namespace tarnlink::http {

// The Host value cut at its last ":", then exactly "127.0.0.1" or "localhost" (byte-wise).
bool hostAllowed(std::string_view host);

// Wraps `next` in the host check: any other Host (or none, or several) gets 403 "forbidden".
Handler withHostCheck(Handler next);

// Wraps `next` in the token guard: a missing or different "X-Tarnlink-Token" gets 403
// "forbidden"; then a method other than GET without a Content-Type beginning "application/json"
// gets 415 "bad content type"; otherwise "Cache-Control: no-store" is set and `next` runs.
Handler withTokenGuard(std::string token, Handler next);

// Exact-path routes; every other path goes to the fallback (the page route, which answers 404
// for anything but "/").
class Mux {
 public:
  void handle(std::string path, Handler h);
  void fallback(Handler h);
  void operator()(const Request& req, Response& res) const;

 private:
  std::unordered_map<std::string, Handler> routes_;
  Handler fallback_;
};

// The page with every "__TARNLINK_TOKEN__" replaced by the token, then every
// "__TARNLINK_VERSION__" by the version.
std::string fillPage(std::string_view page, std::string_view token, std::string_view version);

// The "/" route: 404 "404 page not found" for any other path; else the filled page with its
// security headers.
void servePage(const Request& req, Response& res, std::string_view page, std::string_view token,
               std::string_view version);

}  // namespace tarnlink::http
