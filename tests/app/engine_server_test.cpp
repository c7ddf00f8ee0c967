// Whole engines on the headless platform: the local server answers through the port's own
// acceptor, "/api/quit" ends the engine, and another program on the port stops it with code 2.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "config/config.hpp"
#include "engine/app.hpp"
#include "app/engine_mode.hpp"
#include "http/engine_fixture.hpp"
#include "platform/headless/headless.hpp"

namespace tarnlink::http::testing {
namespace {

using namespace std::chrono_literals;

uint16_t freePort(const std::string& ip) {
  auto l = net::listen(ip, 0);
  if (!l) return 0;
  uint16_t p = (*l)->addr().port;
  (*l)->close();
  return p;
}

struct EngineRun {
  EngineRun(const std::string& address, int port) {
    dir = std::filesystem::temp_directory_path() / ("tl-http-engine-" + std::to_string(port) + "-" + address);
    std::filesystem::create_directories(dir);
    cfg = config::defaultConfig();
    cfg.MachineName = "NODE";
    cfg.Port = port;
    platform::headless::HeadlessFiles settingsFiles;
    EXPECT_TRUE(config::saveConfig(settingsFiles, cfg, (dir / "config.json").string()).ok());
    cfg = config::loadConfig(settingsFiles, (dir / "config.json").string());
    opts.listenAddress = address;
    opts.dataDir = dir.string();
    opts.background = true;
    opts.platform = &plat.platform;
    opts.started = [this](engine::App& a) { started.set_value(&a); };
    result = std::async(std::launch::async, [this] { return app::runEngine(opts); });
  }
  ~EngineRun() {
    if (result.valid() && result.wait_for(0ms) != std::future_status::ready) {
      plat.ui.post(platform::wmQuit);
      result.wait_for(60s);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  engine::App* app() {
    auto f = started.get_future();
    while (f.wait_for(10ms) != std::future_status::ready)
      if (result.wait_for(0ms) == std::future_status::ready) return nullptr;
    return f.get();
  }
  std::optional<int> exitCode(std::chrono::seconds limit = 60s) {
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  std::filesystem::path dir;
  config::Config cfg;
  platform::headless::HeadlessPlatform plat;
  app::EngineOptions opts;
  std::promise<engine::App*> started;
  std::future<int> result;
};

std::string get(uint16_t port, const std::string& path, const std::string& token = "") {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!token.empty()) req += "X-Tarnlink-Token: " + token + "\r\n";
  return rawExchange(port, req + "Connection: close\r\n\r\n").body;
}

TEST(EngineServer, AnswersThroughThePortsOwnAcceptor) {
  uint16_t port = freePort("127.0.0.1");
  ASSERT_NE(port, 0);
  EngineRun run("127.0.0.1", port);
  engine::App* app = run.app();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(get(port, "/__tarnlink/ping"), "tarnlink:" + run.cfg.ID);
  EXPECT_NE(get(port, "/").find("const TOKEN = \"" + config::dashboardToken() + "\""), std::string::npos);
  auto state = nlohmann::json::parse(get(port, "/api/state", config::dashboardToken()), nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["machineName"], "NODE");
  EXPECT_EQ(state["port"], port);

  // A stale token from an earlier engine is refused; the current one is not.
  EXPECT_EQ(get(port, "/api/state", std::string(32, '0')), "forbidden\n");
  run.plat.ui.post(platform::wmQuit);
  auto code = run.exitCode();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

TEST(EngineServer, OpenReceivedCreatesAndShowsTheFolder) {
  uint16_t port = freePort("127.0.0.1");
  ASSERT_NE(port, 0);
  EngineRun run("127.0.0.1", port);
  auto downloads = run.dir / "Downloads";
  run.plat.files.setDownloads(downloads.string());
  ASSERT_NE(run.app(), nullptr);
  auto post = [&] {
    std::string req = "POST /api/open-received HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarnlink-Token: " +
                      config::dashboardToken() +
                      "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    return rawExchange(port, req);
  };
  EXPECT_EQ(post().body, "{\"ok\":true}\n");
  EXPECT_TRUE(std::filesystem::is_directory(downloads / "Tarnlink"));
  auto opened = run.plat.files.opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(std::filesystem::path(opened[0].first), downloads / "Tarnlink");
  EXPECT_TRUE(opened[0].second.empty());
}

TEST(EngineServer, QuitEndpointEndsTheLoopWithTheHeldExitCode) {
  uint16_t port = freePort("127.0.0.1");
  ASSERT_NE(port, 0);
  EngineRun run("127.0.0.1", port);
  engine::App* app = run.app();
  ASSERT_NE(app, nullptr);
  {
    base::MutexLock lk(app->mu);
    app->exitCode = 31;
  }
  std::string req = "POST /api/quit HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                    "\r\nX-Tarnlink-Token: " + config::dashboardToken() +
                    "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  auto asked = std::chrono::steady_clock::now();
  RawReply r = rawExchange(port, req);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  auto code = run.exitCode();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 31);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 290ms);
}

TEST(EngineServer, AnotherProgramOnThePortEndsTheEngineWith2) {
  struct Case {
    std::string server;
    std::string named;
  } cases[] = {{"Other/1.0", "Other/1.0"}, {"", "an unknown program"}};
  for (const auto& c : cases) {
    // The other program holds 127.0.0.1 at the port; the engine listens on 127.0.0.2 at the same
    // port and asks who answers on 127.0.0.1.
    Handler other = [&](const Request&, Response& res) {
      if (!c.server.empty()) res.set("Server", c.server);
      res.body = "hello";
    };
    uint16_t port = 0;
    std::unique_ptr<LoopbackServer> holder;
    for (int i = 0; i < 20 && !port; ++i) {
      uint16_t p = freePort("127.0.0.2");
      auto l = net::listen("127.0.0.1", p);
      if (!l) continue;
      (*l)->close();
      port = p;
    }
    ASSERT_NE(port, 0);
    // A server of our own core on 127.0.0.1:port.
    auto l = net::listen("127.0.0.1", port);
    ASSERT_TRUE(l);
    std::shared_ptr<net::Listener> listener = std::move(*l);
    Server srv(other);
    std::thread t([&] {
      srv.serve([&]() -> std::unique_ptr<Stream> {
        auto conn = listener->accept();
        return conn ? std::move(*conn) : nullptr;
      });
    });

    EngineRun run("127.0.0.2", port);
    auto code = run.exitCode();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 2);
    auto boxes = run.plat.ui.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind("Another program (" + c.named + ") is already using port " + std::to_string(port), 0),
              0u)
        << boxes[0].text;
    EXPECT_EQ(boxes[0].flags, 16u);
    listener->close();
    t.join();
    srv.stop();
  }
}

}  // namespace
}  // namespace tarnlink::http::testing
