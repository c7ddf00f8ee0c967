// The local HTTP server and API under Wine, through WinHTTP: first the server core and the API on
// an App in this process, then Tarnlink.exe itself answering ping and state and quitting through
// the API.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "common/program_file.hpp"
#include "common/wait.hpp"
#include "config/config.hpp"
#include "config/process.hpp"
#include "engine/app.hpp"
#include "http/api.hpp"
#include "http/local.hpp"
#include "net/net.hpp"
#include "http/loopback.hpp"
#include "platform/httpclient.hpp"
#include "platform/win32/files_win32.hpp"

namespace {

using namespace tarnlink;
using namespace std::chrono_literals;
using testkit::programFile;

// Sends one request and returns the reply. A status such as 403 is still a value; the error side
// is for requests that got no reply. The token header is left out when the token is empty, which
// lets a test act as a caller without one.
Result<platform::HttpResponse> fetch(const std::string& method, const std::string& url, const std::string& token = "",
                                     const std::string& body = "", std::chrono::milliseconds timeout = 10s) {
  platform::HttpRequest req;
  req.method = method;
  req.url = url;
  req.timeout = timeout;
  if (!token.empty()) req.headers.emplace_back("X-Tarnlink-Token", token);
  if (method != "GET") req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  return platform::httpRequest(req);
}

// An App with the Windows platform behind the local server on a loopback listener.
TEST(HttpWin32, ApiThroughWinHttp) {
  // Declared first and so destroyed last, after the app and the server that are built on its
  // platform.
  auto host = platform::makePlatform();
  config::Config cfg = config::defaultConfig();
  cfg.MachineName = "WINE";
  cfg.Layout = {"WINE"};
  config::normalize(cfg);
  auto app = engine::newApp(cfg, host->platform);
  http::ApiServices svc = http::defaultServices(host->platform);
  // Saving becomes a stub that reports success, so the key change below does not go through to a
  // settings file.
  svc.saveConfig = [](const config::Config&) { return Error{}; };
  http::LocalServer srv(*app, svc);
  // Port 0 lets the system pick a free port; the URL below takes the real number from addr().
  auto l = net::listen("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().text();
  std::shared_ptr<net::Listener> listener = std::move(*l);
  // The server gets its connections from this callback, which shares ownership of the listener and
  // turns a failed accept into null.
  srv.start([listener]() -> std::unique_ptr<Stream> {
    auto c = listener->accept();
    return c ? std::move(*c) : nullptr;
  });
  std::string base = "http://127.0.0.1:" + std::to_string(listener->addr().port);

  auto ping = fetch("GET", base + "/__tarnlink/ping");
  ASSERT_TRUE(ping) << ping.error().text();
  EXPECT_EQ(ping->body, "tarnlink:" + cfg.ID);

  auto page = fetch("GET", base + "/");
  ASSERT_TRUE(page) << page.error().text();
  std::smatch m;
  // The page carries the API token in its script, and group 1 captures its 32 hex digits. The
  // server runs in this process, so the next line can compare it with dashboardToken() directly.
  ASSERT_TRUE(std::regex_search(page->body, m, std::regex("const TOKEN = \"([0-9a-f]{32})\"")));
  EXPECT_EQ(m[1].str(), config::dashboardToken());

  // The same request as the one after it, only without the token: the server must refuse it with
  // 403.
  auto denied = fetch("GET", base + "/api/state");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  auto state = fetch("GET", base + "/api/state", m[1].str());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  // With exceptions off, bad JSON gives a discarded value, which fails the is_object check instead
  // of throwing.
  auto j = nlohmann::json::parse(state->body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << state->body;
  EXPECT_EQ(j["machineName"], "WINE");
  // The only layout entry is "WINE", the same as the machine name, so it is shown as this PC.
  EXPECT_EQ(j["layout"][0]["status"], "This PC");
  // Windows has the start entry, the Start menu and the Explorer menu that the page names.
  EXPECT_EQ(j["system"]["startAtSignIn"], true);
  EXPECT_EQ(j["system"]["startMenu"], true);
  EXPECT_EQ(j["system"]["sendMenu"], true);

  auto key = fetch("POST", base + "/api/key", m[1].str(), R"({"key":"wine-key-1"})");
  ASSERT_TRUE(key);
  // The key comes back in capitals, and the closing newline is part of the body.
  EXPECT_EQ(key->body, "{\"ok\":true,\"key\":\"WINE-KEY-1\"}\n");

  // The port-owner check sees this installation, and a stranger as "an unknown program".
  EXPECT_EQ(http::portOwnerCheck(listener->addr().port, cfg.ID), "");
  EXPECT_EQ(http::portOwnerCheck(listener->addr().port, "someone-else"), "an unknown program");

  // The listener closes before the server stops, so no new connection can arrive while stop()
  // runs.
  listener->close();
  srv.stop();
}

TEST(HttpWin32, ClosedPortIsAnError) {
  auto l = net::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // The number is noted while the listener holds it. After the close nothing listens there, so the
  // request must give an error, not a reply.
  uint16_t port = (*l)->addr().port;
  (*l)->close();
  auto r = fetch("GET", "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_FALSE(r);
}

TEST(HttpWin32, TheEngineAnswersAndQuitsThroughTheApi) {
  auto exe = programFile();
  ASSERT_TRUE(std::filesystem::exists(exe)) << "no program file at " << exe.string();
  auto dir = std::filesystem::temp_directory_path() / ("tl-http-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  config::Config c = config::defaultConfig();
  // A fixed port, because the engine reads it from config.json and the test must know it before
  // the engine starts.
  c.Port = 12983;
  tarnlink::platform::win32::Win32Files settingsFiles;
  ASSERT_TRUE(config::saveConfig(settingsFiles, c, (dir / "config.json").string()).ok());
  // Loaded back, so the ID and machine name compared below are what the loader makes of the file
  // the engine is given.
  c = config::loadConfig(settingsFiles, (dir / "config.json").string());

  // Kept in a writable string, since CreateProcessW may change its command line buffer. The quotes
  // keep paths with spaces in one piece.
  std::wstring cmd = L"\"" + exe.wstring() + L"\" --portable --background --data-dir \"" + dir.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  std::string base = "http://127.0.0.1:12983";

  // Starts as a failure, so the message below has an error to print even if the engine ends before
  // the first request.
  Result<platform::HttpResponse> ping = fail("not tried");
  // Up to about 30 s for the engine to answer (or to end, which fails below).
  testkit::waitUntil(
      [&] {
        // An ended process also stops the polling, without success; `up` below tells the two
        // outcomes apart.
        if (WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0) return true;
        ping = fetch("GET", base + "/__tarnlink/ping", "", "", 2s);
        return ping && ping->status == 200;
      },
      30s, 200ms);
  bool up = ping && ping->status == 200;
  EXPECT_TRUE(up) << (ping ? ping->body : ping.error().text());
  if (up) {
    EXPECT_EQ(ping->body, "tarnlink:" + c.ID);
    auto page = fetch("GET", base + "/");
    std::smatch m;
    // The token belongs to the engine's process, so it has to be taken from the page and cannot be
    // computed here.
    ASSERT_TRUE(page && std::regex_search(page->body, m, std::regex("const TOKEN = \"([0-9a-f]{32})\"")));
    auto state = fetch("GET", base + "/api/state", m[1].str());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    auto j = nlohmann::json::parse(state->body, nullptr, false);
    EXPECT_EQ(j["machineName"], c.MachineName);
    auto quit = fetch("POST", base + "/api/quit", m[1].str(), "{}");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->body, "{\"ok\":true}\n");
  } else {
    // An engine that never answered cannot be asked through the API, so it gets wmQuit through its
    // tray window, if it has one.
    HWND tray = FindWindowW(L"TarnlinkTray", L"Tarnlink");
    if (tray) PostMessageW(tray, 1034, 0, 0);
  }
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 99;
  // For a process still running this gives STILL_ACTIVE (259), so the check for 0 fails then too.
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  // An engine that outlived the wait is ended by force, so that it does not keep the port or the
  // files in the folder deleted below.
  if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

// The streamed body and the status line's text through WinHTTP, as the update download and check
// use them.
TEST(HttpWin32, StreamsTheBodyInPiecesAndGivesTheStatusText) {
  std::string big(300000, '\0');
  // The i / 977 term shifts the pattern every 977 bytes, so a lost, repeated or swapped piece
  // shows up. At i = 977 the sum is 30287 + 1 = 30288, which is stored as 80 instead of 79.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 + i / 977);
  http::testing::LoopbackServer srv([&](const http::Request& req, http::Response& res) {
    if (req.target == "/missing") {
      res.status = 404;
      res.body = "no";
      return;
    }
    res.body = big;
  });
  ASSERT_TRUE(srv.ok());
  struct Case {
    const char* path;
    int status;
    const char* text;
    size_t bytes;
  } cases[] = {{"/file", 200, "200 OK", 300000}, {"/missing", 404, "404 Not Found", 2}};
  // The 404 goes the same way as the 200: its head is reported once and its two-byte body is
  // streamed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    platform::HttpRequest req;
    req.url = srv.url(c.path);
    // Zero sets no limit on the whole transfer; the stall limit remains for a server that goes
    // quiet.
    req.timeout = 0ms;
    req.stallTimeout = 10s;
    int heads = 0, status = 0;
    std::string text, got;
    size_t largest = 0;
    req.onHead = [&](const platform::HttpResponse& h) {
      ++heads;
      status = h.status;
      text = h.statusText;
      return true;
    };
    req.onData = [&](std::string_view piece) {
      EXPECT_EQ(heads, 1);  // the head comes first
      largest = std::max(largest, piece.size());
      got.append(piece);
      return true;
    };
    auto res = platform::httpRequest(req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(res->statusText, c.text);
    EXPECT_EQ(got.size(), c.bytes);
    EXPECT_TRUE(res->body.empty());  // streamed, not kept
    // No piece may exceed 64 KiB, so the 300000 bytes arrive in at least five pieces.
    EXPECT_LE(largest, size_t{65536});
    if (c.status == 200) {
      EXPECT_EQ(got, big);
    }
  }
  // Refusing the head abandons the request.
  platform::HttpRequest req;
  req.url = srv.url("/file");
  // Returning false from onHead ends the request with the same error as a cancel, so a caller can
  // tell it from a network failure.
  req.onHead = [](const platform::HttpResponse&) { return false; };
  req.onData = [](std::string_view) { return true; };
  auto res = platform::httpRequest(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(platform::ErrHttpCancelled));
}

// A cancel from another thread ends a request that waits on a server, whether the reply's head
// never comes or its body stops half-way: WinHTTP's calls end when the request's handle closes.
TEST(HttpWin32, ACancelFromAnotherThreadEndsTheWait) {
  struct Case {
    const char* name;
    // The second case promises 1000000 bytes and sends 1000, so the client goes on waiting for the
    // other 999000.
    std::string sent;  // what the server sends before it goes quiet
  } cases[] = {{"no head", ""},
               {"body stops", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'b')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = net::listen("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().text();
    std::shared_ptr<net::Listener> listener = std::move(*l);
    // Lives outside the server thread: if the connection closed when that thread ended, the
    // request would end by itself and the cancel would prove nothing.
    std::unique_ptr<net::Conn> held;
    std::thread server([&] {
      auto conn = listener->accept();
      if (!conn) return;
      std::byte buf[4096];
      (void)(*conn)->read(buf);  // the request
      if (!c.sent.empty()) (void)(*conn)->write(std::as_bytes(std::span(c.sent.data(), c.sent.size())));
      held = std::move(*conn);  // and nothing more until the test ends
    });
    platform::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(listener->addr().port) + "/file";
    req.timeout = 0ms;
    // Far longer than the 5 s allowed below, so a request that ends in time was ended by the
    // cancel and not by this limit.
    req.stallTimeout = 60s;
    req.onHead = [](const platform::HttpResponse&) { return true; };
    req.onData = [](std::string_view) { return true; };
    req.cancel = std::make_shared<platform::HttpCancel>();
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
      std::this_thread::sleep_for(500ms);
      // Taken before the call, so the measured time includes the cancel itself.
      cancelledAt = std::chrono::steady_clock::now();
      req.cancel->cancel();
    });
    auto res = platform::httpRequest(req);
    auto ended = std::chrono::steady_clock::now();
    // Joined before cancelledAt is read, as the other thread writes it without a lock. `ended` is
    // already taken, so the join does not count as waiting time.
    canceller.join();
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(platform::ErrHttpCancelled)) << res.error().text();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelledAt);
    std::printf("%s: the request ended %lld ms after the cancel\n", c.name, (long long)took.count());
    EXPECT_LT(took, 5s);  // a generous ceiling: without the cancel it waits a minute
    // Closed before the join, in case the server thread is still waiting in accept.
    listener->close();
    server.join();
    if (held) held->close();
  }
  // A request whose cancel came first sends nothing.
  platform::HttpRequest req;
  req.url = "http://127.0.0.1:1/never";
  req.cancel = std::make_shared<platform::HttpCancel>();
  // Cancelled before the request starts. The result must be the cancel error and not a failed
  // connection, which shows that the cancel is looked at first.
  req.cancel->cancel();
  auto res = platform::httpRequest(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(platform::ErrHttpCancelled));
}
