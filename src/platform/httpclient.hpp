// The HTTP client seam: WinHTTP in the Windows build, libcurl natively. Used for the loopback
// calls to a running engine (port-owner check, tray helper, send command) and for the release
// server (update check, download, check-in). Every request has a time limit for the whole exchange
// and a bound on the reply body that is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"

namespace tarnlink::platform {

struct HttpResponse;

// Ends a request in flight from another thread: cancel() makes the request fail with
// ErrHttpCancelled at once, whatever it waits for (the name lookup, the connection, the reply, the
// next piece of the body). A request that starts after the cancel fails before it sends anything.
class HttpCancel {
 public:
  // Safe from any thread and more than once.
  void cancel();
  bool cancelled() const;
  // For the clients: while a request runs, cancel() calls `wake` (on the cancelling thread, once).
  // False, and `wake` is not kept, when the cancel came already.
  bool arm(std::function<void()> wake);
  // After this returns no `wake` runs or will run.
  void disarm();

 private:
  mutable base::Mutex mu_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::function<void()> wake_ GUARDED_BY(mu_);
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when non-empty, or always for POST/PUT
  // The whole exchange, connecting included, must finish within this time; 0: no overall limit.
  std::chrono::milliseconds timeout{30000};
  // The request fails with ErrHttpTimeout when connecting takes this long or no body byte arrives
  // for this long; 0: only `timeout` applies.
  std::chrono::milliseconds stallTimeout{0};
  // At most this many body bytes are kept; the rest is not read (HttpResponse::truncated).
  size_t maxBody = size_t{1} << 20;
  // Follow up to 10 redirects (http and https only).
  bool followRedirects = true;
  // Called as body bytes arrive with the count so far and the announced total (0 if unknown);
  // returning false abandons the request with ErrHttpCancelled.
  std::function<bool(uint64_t got, uint64_t total)> progress;
  // Streams the body instead of keeping it (maxBody then does not apply): `onHead` is called once
  // with the final reply's status and headers (after redirects, before any body byte; also for an
  // empty body), then `onData` with each piece of the body as it arrives, at most 65,536 bytes at
  // a time. Returning false from either abandons the request with ErrHttpCancelled. An error after
  // `onHead` ran means the body broke off.
  std::function<bool(const HttpResponse& head)> onHead;
  std::function<bool(std::string_view data)> onData;
  // When set, cancel() on it ends the request with ErrHttpCancelled.
  std::shared_ptr<HttpCancel> cancel;
};

struct HttpResponse {
  int status = 0;
  // The status code and its reason phrase as in the status line ("404 Not Found"); the standard
  // phrase when the server sent none.
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final reply, in order
  std::string body;
  bool truncated = false;  // the body was longer than maxBody; only its first maxBody bytes are here

  // The first header of that name (ASCII case ignored), "" when absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// "200 OK", "404 Not Found": the code with the server's phrase, or the standard one when `reason`
// is empty (just the code for an unknown status without a phrase).
std::string statusText(int status, std::string_view reason);

// The time limit passed.
extern const Error ErrHttpTimeout;    // "http request timed out"
// A callback asked to stop, or the request's HttpCancel was raised.
extern const Error ErrHttpCancelled;  // "http request cancelled"

// The HTTP client as the Platform hands it out (Platform::http).
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and reads the reply. Any status code is a reply; an error means no reply
  // arrived (refused, unreachable, time-out, broken TLS, malformed answer).
  virtual Result<HttpResponse> request(const HttpRequest& req) = 0;
};

// The layer's own client (WinHTTP or libcurl), behind every Platform's HttpClient; the program
// reaches it through Platform::http, the platform's tests call it directly.
Result<HttpResponse> httpRequest(const HttpRequest& req);

}  // namespace tarnlink::platform
