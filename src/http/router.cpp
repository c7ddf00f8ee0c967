/*
 * Guards and routes requests by chaining plain callables: a wrapper either answers a request
 * itself through writeError or passes the same request and response on to the handler it holds.
 * Mux fits the same call shape, so it can stand behind the wrappers and pick the route. Its table
 * is read without a lock, so the routes and the fallback have to be registered before requests
 * arrive on several threads.
 */
#include "http/router.hpp"

#include "http/reply.hpp"

namespace tarnlink::http {

namespace {
// Compares without an early exit, so the time taken does not tell how much of a guess was right.
bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  // The search resumes behind the inserted text, so a replacement that contains the marker is not
  // expanded again. `what` must not be empty, since an empty match is found at every position and
  // the loop would not end.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}
}  // namespace

bool hostAllowed(std::string_view host) {
  // "[::1]:8080" is cut to "[::1]", which matches neither name and is refused.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  return host == "127.0.0.1" || host == "localhost";
}

Handler withHostCheck(Handler next) {
  return [next = std::move(next)](const Request& req, Response& res) {
    // Several Host headers would leave it open which one names the server: refuse them all.
    if (req.headerCount("Host") != 1 || !hostAllowed(req.header("Host"))) {
      writeError(res, "forbidden", 403);
      return;
    }
    next(req, res);
  };
}

Handler withTokenGuard(std::string token, Handler next) {
  return [token = std::move(token), next = std::move(next)](const Request& req, Response& res) {
    if (!sameBytes(req.header("X-Tarnlink-Token"), token)) {
      writeError(res, "forbidden", 403);
      return;
    }
    // A prefix test, so "application/json; charset=utf-8" passes too.
    if (req.method != "GET" && !req.header("Content-Type").starts_with("application/json")) {
      writeError(res, "bad content type", 415);
      return;
    }
    res.set("Cache-Control", "no-store");
    next(req, res);
  };
}

void Mux::handle(std::string path, Handler h) { routes_[std::move(path)] = std::move(h); }

void Mux::fallback(Handler h) { fallback_ = std::move(h); }

void Mux::operator()(const Request& req, Response& res) const {
  if (auto it = routes_.find(req.path); it != routes_.end()) {
    it->second(req, res);
  } else if (fallback_) {
    fallback_(req, res);
  } else {
    writeError(res, "404 page not found", 404);
  }
}

std::string fillPage(std::string_view page, std::string_view token, std::string_view version) {
  std::string out(page);
  replaceAll(out, "__TARNLINK_TOKEN__", token);
  replaceAll(out, "__TARNLINK_VERSION__", version);
  return out;
}

void servePage(const Request& req, Response& res, std::string_view page, std::string_view token,
               std::string_view version) {
  if (req.path != "/") {
    writeError(res, "404 page not found", 404);
    return;
  }
  res.set("Content-Type", "text/html; charset=utf-8");
  // The filled page carries the token, so it must not be kept in a cache.
  res.set("Cache-Control", "no-store");
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy",
          "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
          "img-src 'self' data:; frame-ancestors 'none'");
  res.body = fillPage(page, token, version);
}

}  // namespace tarnlink::http
