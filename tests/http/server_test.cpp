// The server core over in-memory pipes: framing, keep-alive, the bytes read ahead by the acceptor,
// the head time-out and the body limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>
#include <string>
#include <thread>

#include "base/pipe.hpp"
#include "http/reply.hpp"
#include "http/server.hpp"

namespace tarnlink::http {
namespace {

using namespace std::chrono_literals;

std::span<const std::byte> bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Reads until the server closes the connection (or the deadline passes); returns all bytes.
std::string readAll(Stream& s, std::chrono::seconds limit = 20s) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  std::byte buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    auto n = s.read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

// Echoes what the handler saw, so the tests can check the parse.
Handler echo() {
  return [](const Request& req, Response& res) {
    res.set("Content-Type", "text/plain");
    res.body = req.method + " " + req.path + " ?" + req.query + " [" + req.body + "] host=" +
               std::string(req.header("host"));
  };
}

TEST(ServerCore, ParsesBytesReadAheadBeforeTheStream) {
  Server srv(echo());
  auto [client, server] = makePipe();
  ASSERT_TRUE(
      client->write(bytes("T /api/tray?since=3 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")).ok());
  srv.start(std::move(server), bytes("GE"));
  std::string got = readAll(*client);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("GET /api/tray ?since=3 [] host=localhost"), std::string::npos) << got;
}

TEST(ServerCore, KeepsTheConnectionForTheNextRequestAndReadsBodies) {
  Server srv(echo());
  // One byte per read walks every short-read path of the parser.
  auto [client, server] = makePipe({}, PipeOptions{.oneByteReads = true});
  srv.start(std::move(server));
  ASSERT_TRUE(client->write(bytes("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                                   "POST /b HTTP/1.1\r\nHost: y\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "3\r\nabc\r\n0\r\n\r\n"
                                   "GET /c HTTP/1.1\r\nHost: z\r\nConnection: close\r\n\r\n")).ok());
  std::string got = readAll(*client);
  EXPECT_NE(got.find("POST /a ? [hello] host=x"), std::string::npos) << got;
  EXPECT_NE(got.find("POST /b ? [abc] host=y"), std::string::npos) << got;
  EXPECT_NE(got.find("GET /c ? [] host=z"), std::string::npos) << got;
}

TEST(ServerCore, DropsAClientThatStopsSendingItsHead) {
  ServerOptions opts;
  opts.headerTimeout = 300ms;
  std::atomic<int> handled{0};
  Server srv([&](const Request&, Response&) { ++handled; }, opts);
  auto [client, server] = makePipe();
  srv.start(std::move(server));
  ASSERT_TRUE(client->write(bytes("GET / HTTP/1.1\r\nHost: local")).ok());
  // The server closes its end; the read then ends instead of waiting for ever.
  std::string got = readAll(*client, 30s);
  EXPECT_EQ(got, "");
  EXPECT_EQ(handled.load(), 0);
}

TEST(ServerCore, AnIdleKeptAliveConnectionIsDroppedToo) {
  ServerOptions opts;
  opts.headerTimeout = 300ms;
  Server srv(echo(), opts);
  auto [client, server] = makePipe();
  srv.start(std::move(server));
  ASSERT_TRUE(client->write(bytes("GET /x HTTP/1.1\r\nHost: a\r\n\r\n")).ok());
  std::string got = readAll(*client, 30s);  // the first reply, then the close
  EXPECT_NE(got.find("GET /x ? [] host=a"), std::string::npos) << got;
}

// Whether the server closes `s` (a read ends) within `limit`; a connection left open is closed
// by the test afterwards so nothing hangs.
bool closedByServer(PipeEnd& s, std::chrono::seconds limit = 30s) {
  auto done = std::async(std::launch::async, [&] { return readAll(s, limit + 5s); });
  if (done.wait_for(limit) == std::future_status::ready) return true;
  s.close();
  done.wait();
  return false;
}

// A head that announces a body which never comes, with or without a valid Host: dropped like a
// head that never ends, the handler never called.
TEST(ServerCore, DropsAClientThatNeverSendsItsAnnouncedBody) {
  ServerOptions opts;
  opts.headerTimeout = 300ms;
  std::atomic<int> handled{0};
  Server srv([&](const Request&, Response&) { ++handled; }, opts);
  const std::string heads[] = {
      "POST /api/settings HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n",
      "POST /api/key HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 1000\r\n\r\n{\"key\":",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
  };
  std::vector<std::unique_ptr<PipeEnd>> clients;
  for (const auto& h : heads) {
    auto [client, server] = makePipe();
    srv.start(std::move(server));
    ASSERT_TRUE(client->write(bytes(h)).ok());
    clients.push_back(std::move(client));
  }
  for (auto& c : clients) EXPECT_TRUE(closedByServer(*c));
  EXPECT_EQ(handled.load(), 0);
}

// More silent connections than the server serves at once: the ones that waited longest give way,
// and a real request still gets its answer.
TEST(ServerCore, BoundsItsConnectionsAndStillAnswers) {
  ServerOptions opts;
  opts.headerTimeout = 60s;  // longer than the test: only the bound closes anything
  opts.maxConnections = 4;
  Server srv(echo(), opts);
  const int silent = 20;
  std::vector<std::unique_ptr<PipeEnd>> idle;
  for (int i = 0; i < silent; ++i) {
    auto [client, server] = makePipe();
    srv.start(std::move(server));
    (void)client->write(bytes("GET / HTTP/1.1\r\nHost: loc"));  // never finished (or already displaced)
    idle.push_back(std::move(client));
  }
  auto [client, server] = makePipe();
  srv.start(std::move(server));
  ASSERT_TRUE(client->write(bytes("GET /real HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")).ok());
  std::string got = readAll(*client);
  EXPECT_NE(got.find("GET /real ? [] host=a"), std::string::npos) << got;
  // At most three silent ones are still served (the real request took the fourth place).
  int closed = 0;
  for (auto& c : idle) closed += closedByServer(*c, 2s) ? 1 : 0;
  EXPECT_GE(closed, silent - 3);
}

TEST(ServerCore, RefusesBodiesOverTheLimitOfTheirPath) {
  ServerOptions opts;
  opts.bodyLimit = [](std::string_view path) { return path == "/big" ? size_t{100} : size_t{10}; };
  Server srv(echo(), opts);
  struct Case {
    std::string request;
    std::string expect;
  } cases[] = {
      {"POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world", "HTTP/1.1 413 "},
      {"POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world",
       "POST /big ? [hello world]"},
      // A chunked body has no length up front; it is cut off while it arrives.
      {"POST /small HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    auto [client, server] = makePipe();
    srv.start(std::move(server));
    ASSERT_TRUE(client->write(bytes(c.request)).ok());
    std::string got = readAll(*client);
    EXPECT_NE(got.find(c.expect), std::string::npos) << c.request << "\n---\n" << got;
  }
}

TEST(ServerCore, MalformedRequestsGet400AndTheConnectionEnds) {
  Server srv(echo());
  auto [client, server] = makePipe();
  srv.start(std::move(server));
  ASSERT_TRUE(client->write(bytes("NOT HTTP AT ALL\r\n\r\n")).ok());
  std::string got = readAll(*client);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  EXPECT_NE(got.find("text/plain; charset=utf-8"), std::string::npos);
}

TEST(ServerCore, AnswersExpectContinueBeforeTheBody) {
  Server srv(echo());
  auto [client, server] = makePipe();
  srv.start(std::move(server));
  ASSERT_TRUE(client->write(bytes("POST /e HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"
                                   "Connection: close\r\n\r\n")).ok());
  std::byte buf[64];
  auto n = client->read(buf);
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buf), *n).starts_with("HTTP/1.1 100 Continue"));
  ASSERT_TRUE(client->write(bytes("hi")).ok());
  EXPECT_NE(readAll(*client).find("POST /e ? [hi]"), std::string::npos);
}

TEST(ServerCore, StopEndsEveryOpenConnection) {
  auto srv = std::make_unique<Server>(echo());
  auto [client, server] = makePipe();
  srv->start(std::move(server));
  ASSERT_TRUE(client->write(bytes("GET / HTTP/1.1\r\n")).ok());  // stuck in the middle of a head
  srv->stop();
  EXPECT_EQ(readAll(*client), "");
  // Later connections are closed at once.
  auto [c2, s2] = makePipe();
  srv->start(std::move(s2));
  EXPECT_EQ(readAll(*c2), "");
}

}  // namespace
}  // namespace tarnlink::http

namespace tarnlink::http {
namespace {

TEST(ServerCore, TakesBodiesUpToThePathLimitBeyondTheParserDefault) {
  ServerOptions opts;
  opts.bodyLimit = [](std::string_view) { return size_t{3} << 20; };
  size_t got = 0;
  Server srv([&](const Request& req, Response&) { got = req.body.size(); }, opts);
  auto [client, server] = makePipe();
  std::string body((size_t{5} << 19), 'b');  // 2.5 MiB
  ASSERT_TRUE(client->write(bytes("POST /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body)).ok());
  srv.serveConn(*server);
  server->close();
  EXPECT_EQ(got, body.size());
  EXPECT_TRUE(readAll(*client).starts_with("HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace tarnlink::http
