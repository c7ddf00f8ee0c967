// The HTTP client of the Windows build, over WinHTTP (the system's proxy settings and certificate
// store apply).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "base/version.hpp"
#include "platform/httpclient.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wstr.hpp"

namespace tarnlink::platform {

namespace {

using Clock = std::chrono::steady_clock;

void closeInternet(HINTERNET h) { WinHttpCloseHandle(h); }
using Handle = tarnlink::win32::Owned<HINTERNET, closeInternet>;

Error lastError(const char* what) {
  DWORD code = GetLastError();
  if (code == ERROR_WINHTTP_TIMEOUT) return ErrHttpTimeout;
  if (code == ERROR_WINHTTP_OPERATION_CANCELLED) return ErrHttpCancelled;
  return Error(std::string(what) + ": " + win32::errorText(code));
}

// The time limit of the next WinHTTP step: what is left before the deadline (at least 1, so WinHTTP
// never reads 0 as "no limit"), at most the stall limit; 0 (no limit) when neither applies.
int stepTimeout(const HttpRequest& req, Clock::time_point deadline) {
  long long ms = -1;
  if (req.timeout.count() > 0)
    ms = std::clamp<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 1, 0x7fffffff);
  if (req.stallTimeout.count() > 0) ms = ms < 0 ? req.stallTimeout.count() : std::min<long long>(ms, req.stallTimeout.count());
  return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 0x7fffffff));
}

Result<HttpResponse> exchange(const HttpRequest& req);

// A cancellable request runs on a thread of its own while the caller waits for its end or the
// cancel, whichever comes first. On a cancel the caller returns at once and the request is left
// to end by its own time limits, its callbacks never called again. The request's handle is not
// closed from the cancelling thread: Wine's WinHTTP leaves a synchronous call on a handle closed
// that way waiting for ever, past its own time-outs.
struct Flight {
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  bool cancelled GUARDED_BY(mu) = false;
  Result<HttpResponse> result GUARDED_BY(mu) = fail(ErrHttpCancelled);
  // Held while a callback of the caller's runs; `abandoned` set under it ends them for good.
  base::Mutex callbackMu;
  bool abandoned GUARDED_BY(callbackMu) = false;
};

template <class R, class... A>
std::function<R(A...)> guarded(const std::shared_ptr<Flight>& f, std::function<R(A...)> fn) {
  if (!fn) return nullptr;
  return [f, fn = std::move(fn)](A... a) -> R {
    base::MutexLock lk(f->callbackMu);
    if (f->abandoned) return R{};
    return fn(std::forward<A>(a)...);
  };
}

Result<HttpResponse> cancellable(const HttpRequest& req) {
  auto f = std::make_shared<Flight>();
  HttpRequest copy = req;
  copy.cancel = nullptr;
  copy.onHead = guarded(f, req.onHead);
  copy.onData = guarded(f, req.onData);
  copy.progress = guarded(f, req.progress);
  try {
    std::thread([f, copy = std::move(copy)] {
      auto r = exchange(copy);
      base::MutexLock lk(f->mu);
      f->result = std::move(r);
      f->done = true;
      f->cv.notifyAll();
    }).detach();
  } catch (const std::system_error&) {
    return exchange(req);  // no thread to spare: the request runs here, not cancellable
  }
  if (req.cancel->arm([f] {
        base::MutexLock lk(f->mu);
        f->cancelled = true;
        f->cv.notifyAll();
      })) {
    base::MutexLock lk(f->mu);
    f->cv.wait(f->mu, [&]() REQUIRES(f->mu) { return f->done || f->cancelled; });
  }
  req.cancel->disarm();
  {
    base::MutexLock lk(f->mu);
    if (f->done) return std::move(f->result);
  }
  base::MutexLock lk(f->callbackMu);  // a callback under way ends first
  f->abandoned = true;
  return fail(ErrHttpCancelled);
}

}  // namespace

Result<HttpResponse> httpRequest(const HttpRequest& req) {
  if (!req.cancel) return exchange(req);
  if (req.cancel->cancelled()) return fail(ErrHttpCancelled);
  return cancellable(req);
}

namespace {

Result<HttpResponse> exchange(const HttpRequest& req) {
  const bool limited = req.timeout.count() > 0;
  const auto deadline = limited ? Clock::now() + req.timeout : Clock::time_point::max();
  std::wstring url = win32::widen(req.url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  uc.dwSchemeLength = static_cast<DWORD>(-1);
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &uc))
    return fail("bad address: " + req.url);
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)
    return fail("bad address: " + req.url);
  std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
  std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
  path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  std::wstring agent = win32::widen(std::string(kAppName) + "/" + kVersion);
  for (const auto& [k, v] : req.headers)
    if (k.size() == 10 && _strnicmp(k.c_str(), "User-Agent", 10) == 0) agent = win32::widen(v);

  Handle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail(lastError("http client could not start"));
  int ms = stepTimeout(req, deadline);
  WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  Handle connect(WinHttpConnect(session.get(), host.c_str(), uc.nPort, 0));
  if (!connect) return fail(lastError("connect"));
  std::wstring method = win32::widen(req.method);
  Handle request(WinHttpOpenRequest(connect.get(), method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return fail(lastError("request"));
  DWORD policy = req.followRedirects ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                     : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  DWORD maxRedirects = 10;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof(maxRedirects));

  std::wstring extra;
  for (const auto& [k, v] : req.headers) {
    if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return fail("bad header: " + k);
    extra += win32::widen(k) + L": " + win32::widen(v) + L"\r\n";
  }
  if (!extra.empty() &&
      !WinHttpAddRequestHeaders(request.get(), extra.c_str(), static_cast<DWORD>(-1L),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
    return fail(lastError("headers"));

  ms = stepTimeout(req, deadline);
  WinHttpSetTimeouts(request.get(), ms, ms, ms, ms);
  void* body = req.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req.body.data());
  DWORD bodyLen = static_cast<DWORD>(req.body.size());
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, bodyLen, bodyLen, 0))
    return fail(lastError("send"));
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return fail(lastError("receive"));

  HttpResponse res;
  DWORD status = 0, size = sizeof(status);
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &size, WINHTTP_NO_HEADER_INDEX);
  res.status = static_cast<int>(status);
  std::string reason;
  size = 0;
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                            WINHTTP_NO_HEADER_INDEX)) {
      text.resize(size / sizeof(wchar_t));
      reason = std::string(trim(win32::narrow(text)));
    }
  }
  res.statusText = statusText(res.status, reason);

  size = 0;
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                            &size, WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(size / sizeof(wchar_t));
      std::string text = win32::narrow(raw);
      size_t pos = text.find("\r\n");  // skip the status line
      while (pos != std::string::npos) {
        size_t start = pos + 2;
        pos = text.find("\r\n", start);
        std::string_view line(text.data() + start, (pos == std::string::npos ? text.size() : pos) - start);
        if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0)
          res.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      }
    }
  }
  uint64_t total = 0;
  if (auto cl = res.header("Content-Length"); !cl.empty()) total = std::strtoull(std::string(cl).c_str(), nullptr, 10);

  if (req.onData && req.onHead && !req.onHead(res)) return fail(ErrHttpCancelled);

  std::string chunk;
  uint64_t streamed = 0;
  for (;;) {
    if (limited && Clock::now() >= deadline) return fail(ErrHttpTimeout);
    ms = stepTimeout(req, deadline);
    WinHttpSetTimeouts(request.get(), ms, ms, ms, ms);
    DWORD avail = 0;
    if (!WinHttpQueryDataAvailable(request.get(), &avail)) return fail(lastError("read"));
    if (avail == 0) break;
    if (req.onData) {
      chunk.resize(std::min<size_t>(avail, 64 * 1024));
      DWORD got = 0;
      if (!WinHttpReadData(request.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got))
        return fail(lastError("read"));
      if (got == 0) break;
      streamed += got;
      if (!req.onData(std::string_view(chunk.data(), got))) return fail(ErrHttpCancelled);
      if (req.progress && !req.progress(streamed, total)) return fail(ErrHttpCancelled);
      continue;
    }
    size_t room = req.maxBody - res.body.size();
    if (room == 0) {
      res.truncated = true;
      break;
    }
    chunk.resize(std::min<size_t>(avail, 64 * 1024));
    DWORD got = 0;
    if (!WinHttpReadData(request.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got)) return fail(lastError("read"));
    if (got == 0) break;
    if (got > room) {
      res.body.append(chunk.data(), room);
      res.truncated = true;
      break;
    }
    res.body.append(chunk.data(), got);
    if (req.progress && !req.progress(res.body.size(), total)) return fail(ErrHttpCancelled);
  }
  return res;
}

}  // namespace

}  // namespace tarnlink::platform
