// The HTTP client of the native build, over libcurl.
#include <curl/curl.h>

#include <mutex>

#include "platform/httpclient.hpp"

#include "base/text.hpp"

namespace tarnlink::platform {

namespace {

struct Transfer {
  const HttpRequest* req;
  CURL* curl = nullptr;
  HttpResponse res;
  std::string reason;     // the phrase of the latest status line
  bool cancelled = false;
  bool full = false;      // maxBody reached: stop reading
  bool headDone = false;  // onHead has been called
};

// The final reply's status for onHead (curl knows the code once the headers are in).
bool deliverHead(Transfer& t) {
  t.headDone = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  t.res.status = static_cast<int>(status);
  t.res.statusText = statusText(t.res.status, t.reason);
  if (t.req->onHead && !t.req->onHead(t.res)) {
    t.cancelled = true;
    return false;
  }
  return true;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->res.headers.clear();  // a new reply (after 100 Continue or a redirect)
    // "HTTP/1.1 404 Not Found": the phrase follows the code (HTTP/2 sends none).
    std::string rest(trim(line));
    size_t sp = rest.find(' ');
    sp = sp == std::string::npos ? sp : rest.find(' ', sp + 1);
    t->reason = sp == std::string::npos ? std::string() : std::string(trim(std::string_view(rest).substr(sp + 1)));
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->res.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->req->onData) {
    if (!t->headDone && !deliverHead(*t)) return 0;
    if (!t->req->onData(std::string_view(data, len))) {
      t->cancelled = true;
      return 0;
    }
    return len;
  }
  size_t room = t->req->maxBody - t->res.body.size();
  if (len > room) {
    t->res.body.append(data, room);
    t->res.truncated = true;
    t->full = true;
    return 0;  // ends the transfer; reported as a write error, which we know to be ours
  }
  t->res.body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t total, curl_off_t got, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->progress && got > 0 &&
      !t->req->progress(static_cast<uint64_t>(got), static_cast<uint64_t>(total > 0 ? total : 0))) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

}  // namespace

Result<HttpResponse> httpRequest(const HttpRequest& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* curl = curl_easy_init();
  if (!curl) return fail("http client could not start");
  Transfer t;
  t.req = &req;
  t.curl = curl;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // Loopback callers never take a proxy; curl would wait a second for "Expect: 100-continue".
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));  // 0: none
  if (req.stallTimeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.stallTimeout.count()));
    // Less than one byte a second over the whole period counts as stalled.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((req.stallTimeout.count() + 999) / 1000));
  }
  if (req.onData) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  CURLcode rc = curl_easy_perform(curl);
  // A streamed reply with an empty body still has its head delivered.
  if (rc == CURLE_OK && req.onData && !t.headDone) deliverHead(t);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (rc == CURLE_WRITE_ERROR && t.full) rc = CURLE_OK;
  if (t.cancelled) return fail(ErrHttpCancelled);
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail(ErrHttpTimeout);
  if (rc != CURLE_OK) return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  t.res.status = static_cast<int>(status);
  t.res.statusText = statusText(t.res.status, t.reason);
  return std::move(t.res);
}

}  // namespace tarnlink::platform
