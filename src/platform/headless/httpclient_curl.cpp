// The HTTP client of the native build, over libcurl. The library (and the TLS, Kerberos and LDAP
// libraries it pulls in, several MiB) is loaded when a request starts and unloaded when the last
// request in flight ends, so an idle engine does not carry it between its rare update checks.
// OpenSSL's libraries (and p11-kit), which it loads too, stay: they are built never to unload.
#include "base/thread_annotations.hpp"
#include "platform/headless/httpclient_curl.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <malloc.h>


#include "platform/httpclient.hpp"

#include "base/text.hpp"

namespace tarnlink::platform {

namespace headless {

namespace {

// The entry points of libcurl that the client calls.
struct CurlApi {
  CURLcode (*globalInit)(long flags);
  void (*globalCleanup)();
  CURL* (*easyInit)();
  CURLcode (*setopt)(CURL*, CURLoption, ...);
  CURLcode (*perform)(CURL*);
  CURLcode (*getinfo)(CURL*, CURLINFO, ...);
  void (*cleanup)(CURL*);
  const char* (*strerror)(CURLcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  // The multi interface, so a request can be woken and ended from another thread.
  CURLM* (*multiInit)();
  CURLMcode (*multiAdd)(CURLM*, CURL*);
  CURLMcode (*multiRemove)(CURLM*, CURL*);
  CURLMcode (*multiPerform)(CURLM*, int*);
  CURLMcode (*multiPoll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multiWakeup)(CURLM*);
  CURLMsg* (*multiInfoRead)(CURLM*, int*);
  CURLMcode (*multiCleanup)(CURLM*);
};

struct Loader {
  base::Mutex mu;
  std::string soname = kHttpLibrary;
  void* handle = nullptr;
  CurlApi api{};
  int users = 0;
  bool pinned = false;
};

Loader& loader() {
  static Loader* l = new Loader;  // never destroyed: a request may run while the program exits
  return *l;
}

template <typename F>
bool bind(void* h, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(h, name));
  return fn != nullptr;
}

// Caller holds mu.
Error loadLocked(Loader& l) {
  if (l.handle) return {};
  void* h = dlopen(l.soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    return Error("the HTTP client library " + l.soname + " could not be loaded (" +
                 (why ? std::string(why) : std::string("not found")) + "); install the Debian package " +
                 std::string(kHttpLibraryPackage));
  }
  CurlApi a{};
  bool ok = bind(h, "curl_global_init", a.globalInit) && bind(h, "curl_global_cleanup", a.globalCleanup) &&
            bind(h, "curl_easy_init", a.easyInit) && bind(h, "curl_easy_setopt", a.setopt) &&
            bind(h, "curl_easy_perform", a.perform) && bind(h, "curl_easy_getinfo", a.getinfo) &&
            bind(h, "curl_easy_cleanup", a.cleanup) && bind(h, "curl_easy_strerror", a.strerror) &&
            bind(h, "curl_slist_append", a.slistAppend) && bind(h, "curl_slist_free_all", a.slistFreeAll) &&
            bind(h, "curl_multi_init", a.multiInit) && bind(h, "curl_multi_add_handle", a.multiAdd) &&
            bind(h, "curl_multi_remove_handle", a.multiRemove) && bind(h, "curl_multi_perform", a.multiPerform) &&
            bind(h, "curl_multi_poll", a.multiPoll) && bind(h, "curl_multi_wakeup", a.multiWakeup) &&
            bind(h, "curl_multi_info_read", a.multiInfoRead) && bind(h, "curl_multi_cleanup", a.multiCleanup);
  if (!ok) {
    dlclose(h);
    return Error("the HTTP client library " + l.soname + " lacks a function this program needs");
  }
  if (a.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    dlclose(h);
    return Error("the HTTP client library " + l.soname + " could not start");
  }
  l.handle = h;
  l.api = a;
  return {};
}

// Caller holds mu.
void unloadLocked(Loader& l) {
  if (!l.handle || l.users > 0 || l.pinned) return;
  l.api.globalCleanup();
  dlclose(l.handle);
  l.handle = nullptr;
  l.api = {};
  malloc_trim(0);  // the heap pages its requests used go back as well
}

// Holds the library loaded for one request.
class CurlUse {
 public:
  CurlUse() {
    Loader& l = loader();
    base::MutexLock lk(l.mu);
    err_ = loadLocked(l);
    if (err_.failed()) return;
    ++l.users;
    api_ = l.api;
  }
  ~CurlUse() {
    if (err_.failed()) return;
    Loader& l = loader();
    base::MutexLock lk(l.mu);
    if (keep_) l.pinned = true;
    --l.users;
    unloadLocked(l);
  }
  CurlUse(const CurlUse&) = delete;
  CurlUse& operator=(const CurlUse&) = delete;
  const Error& error() const { return err_; }
  const CurlApi& api() const { return api_; }
  // libcurl leaves a name lookup that outlived its request running on a thread of its own; its
  // code must then stay mapped for the rest of the process.
  void keepLoaded() { keep_ = true; }

 private:
  Error err_;
  CurlApi api_{};
  bool keep_ = false;
};

}  // namespace

std::string setHttpLibrary(std::string soname) {
  Loader& l = loader();
  base::MutexLock lk(l.mu);
  std::string old = l.soname;
  if (soname == old) return old;
  l.soname = std::move(soname);
  if (l.users == 0 && !l.pinned) unloadLocked(l);
  return old;
}

bool httpLibraryLoaded() {
  Loader& l = loader();
  base::MutexLock lk(l.mu);
  return l.handle != nullptr;
}

}  // namespace headless

namespace {

using headless::CurlApi;

struct Transfer {
  const CurlApi* api;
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
  t.api->getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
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
  if (t->req->cancel && t->req->cancel->cancelled()) {
    t->cancelled = true;
    return 1;
  }
  if (t->req->progress && got > 0 &&
      !t->req->progress(static_cast<uint64_t>(got), static_cast<uint64_t>(total > 0 ? total : 0))) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// Runs the transfer on a multi handle of its own, so that a cancel from another thread wakes the
// wait at once instead of at curl's next progress call.
CURLcode perform(const CurlApi& c, Transfer& t, HttpCancel* cancel) {
  CURLM* multi = c.multiInit();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (c.multiAdd(multi, t.curl) != CURLM_OK) {
    c.multiCleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  if (cancel && !cancel->arm([&c, multi] { c.multiWakeup(multi); })) t.cancelled = true;
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  bool done = false;
  while (!done && !t.cancelled) {
    int running = 0;
    if (c.multiPerform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* m = c.multiInfoRead(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == t.curl) {
        rc = m->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (c.multiPoll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (cancel && cancel->cancelled()) t.cancelled = true;
  }
  if (cancel) cancel->disarm();  // no wake-up runs past this point: the multi handle may go
  c.multiRemove(multi, t.curl);
  c.multiCleanup(multi);
  if (t.cancelled) return CURLE_ABORTED_BY_CALLBACK;
  return done ? rc : (rc == CURLE_ABORTED_BY_CALLBACK ? CURLE_RECV_ERROR : rc);
}

}  // namespace

Result<HttpResponse> httpRequest(const HttpRequest& req) {
  headless::CurlUse use;
  if (use.error().failed()) return fail(use.error());
  const CurlApi& c = use.api();
  CURL* curl = c.easyInit();
  if (!curl) return fail("http client could not start");
  Transfer t;
  t.api = &c;
  t.req = &req;
  t.curl = curl;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = c.slistAppend(headers, (k + ": " + v).c_str());
  // Loopback callers never take a proxy; curl would wait a second for "Expect: 100-continue".
  headers = c.slistAppend(headers, "Expect:");

  c.setopt(curl, CURLOPT_URL, req.url.c_str());
  c.setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  c.setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.setopt(curl, CURLOPT_NOSIGNAL, 1L);
  c.setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  c.setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));  // 0: none
  if (req.stallTimeout.count() > 0) {
    c.setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.stallTimeout.count()));
    // Less than one byte a second over the whole period counts as stalled.
    c.setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    c.setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((req.stallTimeout.count() + 999) / 1000));
  }
  if (req.onData) c.setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
  c.setopt(curl, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  c.setopt(curl, CURLOPT_MAXREDIRS, 10L);
  c.setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  c.setopt(curl, CURLOPT_HTTPHEADER, headers);
  c.setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  c.setopt(curl, CURLOPT_HEADERDATA, &t);
  c.setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  c.setopt(curl, CURLOPT_WRITEDATA, &t);
  c.setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  c.setopt(curl, CURLOPT_XFERINFODATA, &t);
  c.setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (req.method == "GET") {
    c.setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    c.setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    c.setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    c.setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    c.setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  CURLcode rc = perform(c, t, req.cancel.get());
  // A streamed reply with an empty body still has its head delivered.
  if (rc == CURLE_OK && req.onData && !t.headDone) deliverHead(t);
  long status = 0;
  c.getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A request that failed while its name lookup ran may have left the lookup running (errors in
  // the address itself come before any lookup).
  curl_off_t lookedUp = 0;
  if (rc != CURLE_OK && rc != CURLE_UNSUPPORTED_PROTOCOL && rc != CURLE_URL_MALFORMAT &&
      rc != CURLE_COULDNT_RESOLVE_HOST &&
      (c.getinfo(curl, CURLINFO_NAMELOOKUP_TIME_T, &lookedUp) != CURLE_OK || lookedUp == 0))
    use.keepLoaded();
  c.slistFreeAll(headers);
  c.cleanup(curl);

  if (rc == CURLE_WRITE_ERROR && t.full) rc = CURLE_OK;
  if (t.cancelled) return fail(ErrHttpCancelled);
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail(ErrHttpTimeout);
  if (rc != CURLE_OK) return fail(errbuf[0] ? std::string(errbuf) : std::string(c.strerror(rc)));
  t.res.status = static_cast<int>(status);
  t.res.statusText = statusText(t.res.status, t.reason);
  return std::move(t.res);
}

}  // namespace tarnlink::platform
