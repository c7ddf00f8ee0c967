// The HTTP client seam against real loopback servers.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "http/reply.hpp"
#include "http/loopback.hpp"
#include "platform/headless/httpclient_curl.hpp"
#include "platform/httpclient.hpp"

namespace tarnlink::platform {
namespace {

using namespace std::chrono_literals;
using http::testing::LoopbackServer;

// The server sends back what it received, so one comparison of the body covers the method, the
// target with its query, a header and the request body.
TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheReply) {
  LoopbackServer srv([](const http::Request& req, http::Response& res) {
    res.status = 201;
    res.set("Server", "Echo/1.0");
    res.set("Content-Type", "text/plain");
    res.body = req.method + "|" + req.target + "|" + std::string(req.header("X-One")) + "|" + req.body;
  });
  ASSERT_TRUE(srv.ok());
  HttpRequest req;
  req.method = "POST";
  req.url = srv.url("/p?q=1");
  req.headers = {{"X-One", "1"}, {"Content-Type", "application/json"}};
  req.body = "{\"a\":1}";
  auto res = httpRequest(req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  // The header was set as "Server" and is found as "server": the lookup ignores case.
  EXPECT_EQ(res->header("server"), "Echo/1.0");
  EXPECT_EQ(res->body, "POST|/p?q=1|1|{\"a\":1}");
  EXPECT_FALSE(res->truncated);
}

// The limits lie on both sides of the 100000 bytes sent. At 99999 one byte is lost and the reply
// is marked as truncated; at exactly 100000 it is complete and not marked. Going over the limit is
// not an error, and with 0 the request still succeeds with an empty body.
TEST(HttpClient, KeepsAtMostMaxBodyBytes) {
  std::string big(100000, 'x');
  LoopbackServer srv([&](const http::Request&, http::Response& res) { res.body = big; });
  ASSERT_TRUE(srv.ok());
  for (size_t limit : {size_t{0}, size_t{256}, size_t{99999}, size_t{100000}, size_t{200000}}) {
    HttpRequest req;
    req.url = srv.url("/");
    req.maxBody = limit;
    auto res = httpRequest(req);
    ASSERT_TRUE(res) << limit << ": " << res.error().text();
    EXPECT_EQ(res->body.size(), std::min(limit, big.size())) << limit;
    EXPECT_EQ(res->truncated, limit < big.size()) << limit;
  }
}

TEST(HttpClient, GivesUpAtTheTimeLimit) {
  // A server that takes the connection and never answers.
  auto l = net::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  std::unique_ptr<net::Conn> held;
  std::thread t([&] {
    auto c = (*l)->accept();
    // The connection is kept outside the lambda so that it stays open. If it closed when the
    // lambda ended, the client would see a lost connection and not a timeout.
    if (c) held = std::move(*c);
  });
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string((*l)->addr().port) + "/";
  req.timeout = 300ms;
  auto res = httpRequest(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrHttpTimeout)) << res.error().text();
  (*l)->close();
  // The thread uses both the listener and the held connection by reference, so it has to end
  // before they do.
  t.join();
}

// Listening on port 0 lets the system pick a free port, and closing the listener leaves a number
// on which nothing should answer. The second address fails for its scheme instead.
TEST(HttpClient, NothingListeningIsAnError) {
  auto l = net::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  uint16_t port = (*l)->addr().port;
  (*l)->close();
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  req.timeout = 5s;
  EXPECT_FALSE(httpRequest(req));
  req.url = "ftp://127.0.0.1/";
  EXPECT_FALSE(httpRequest(req));
}

// A progress callback that returns false ends the request with its own error, distinct from the
// timeout. Here that happens once 1000 bytes or more have arrived.
TEST(HttpClient, ProgressCanCancel) {
  LoopbackServer srv([](const http::Request&, http::Response& res) { res.body = std::string(1 << 20, 'y'); });
  ASSERT_TRUE(srv.ok());
  HttpRequest req;
  req.url = srv.url("/");
  // Twice the size of the reply, so that the body limit cannot step in before the callback does.
  req.maxBody = 2 << 20;
  uint64_t seenTotal = 0;
  req.progress = [&](uint64_t got, uint64_t total) {
    seenTotal = total;
    return got < 1000;
  };
  auto res = httpRequest(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrHttpCancelled)) << res.error().text();
  // The callback is told the full size of 1048576 bytes, although the transfer was stopped early.
  EXPECT_EQ(seenTotal, uint64_t{1} << 20);
}

// Whether the dynamic linker has the library mapped, whoever loaded it.
bool mapped(const char* soname) {
  // RTLD_NOLOAD returns a handle only if the library is already there and never loads it. A handle
  // still counts as one more reference, so it must be closed again, or this check would itself
  // keep the library mapped.
  void* h = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// The server runs in the same process, so its handler can look at the library while the client is
// waiting for the reply. The result is atomic because it is set on the server's thread.
TEST(HttpClientLibrary, IsMappedOnlyWhileARequestRuns) {
  std::atomic<bool> loadedDuring{false};
  LoopbackServer srv([&](const http::Request&, http::Response& res) {
    loadedDuring = headless::httpLibraryLoaded() && mapped(headless::kHttpLibrary);
    res.body = "ok";
  });
  ASSERT_TRUE(srv.ok());
  HttpRequest req;
  req.url = srv.url("/");
  for (int round = 0; round < 2; ++round) {  // loaded again after it was let go
    auto res = httpRequest(req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "ok");
    EXPECT_TRUE(loadedDuring) << round;
    EXPECT_FALSE(headless::httpLibraryLoaded()) << round;
    EXPECT_FALSE(mapped(headless::kHttpLibrary)) << round;
  }
  // An address refused before any lookup lets it go too.
  req.url = "ftp://127.0.0.1/";
  EXPECT_FALSE(httpRequest(req));
  EXPECT_FALSE(mapped(headless::kHttpLibrary));
}

// The failed load must not be remembered: once the real name is back, the next request works.
TEST(HttpClientLibrary, AMissingLibraryIsAClearErrorUntilTheRealOneIsBack) {
  LoopbackServer srv([](const http::Request&, http::Response& res) { res.body = "ok"; });
  ASSERT_TRUE(srv.ok());
  HttpRequest req;
  req.url = srv.url("/");
  std::string real = headless::setHttpLibrary("libtarnlink-missing.so.9");
  auto res = httpRequest(req);
  // The real name goes back before any assertion can leave the test, since later tests would
  // otherwise look for the missing library.
  headless::setHttpLibrary(real);
  ASSERT_FALSE(res);
  const std::string& text = res.error().text();
  // Only the two ends of the message are compared, because the part in brackets between them may
  // differ from system to system.
  EXPECT_TRUE(text.starts_with("the HTTP client library libtarnlink-missing.so.9 could not be loaded (")) << text;
  EXPECT_TRUE(text.ends_with("); install the Debian package " + std::string(headless::kHttpLibraryPackage))) << text;
  res = httpRequest(req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "ok");
}

}  // namespace
}  // namespace tarnlink::platform
