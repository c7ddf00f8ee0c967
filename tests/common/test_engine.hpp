// One engine (an App) for a test: its settings, a data folder of its own, a platform of its own,
// and on request the peer network on a listener. Each suite's fixture builds its engines with it
// and adds what the suite needs around them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/role.hpp"
#include "common/tempdir.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "engine/peers.hpp"
#include "net/net.hpp"
#include "platform/platform.hpp"
#ifndef _WIN32
#include "platform/headless/headless.hpp"
#endif

namespace tarnlink::testkit {

struct EngineOptions {
  config::Config config;
  // The prefix of the data folder's name under the temporary folder.
  std::string dataPrefix = "tl-engine";
  // The desk of the headless platform (the Windows build asks the system).
  std::vector<platform::MonitorRect> monitors{{0, 0, 1920, 1080}};
  // Runs once the platform is there, before the App is made: a suite's changes to the platform
  // the App is handed (another files object, a Downloads folder).
  std::function<void(platform::Platform&)> beforeApp;
  // Reads the platform's monitors into the App's own desk, as the engine mode does at start.
  bool readDesk = false;
  Role role = Role::User;
};

class TestEngine {
 public:
  explicit TestEngine(EngineOptions o) : dir(o.dataPrefix), host(makeHost(o)) {
    platform::Platform p = host->platform;
    if (o.beforeApp) o.beforeApp(p);
    app = engine::newApp(o.config, p, dir.str(), o.role);
    if (o.readDesk) {
      // The lock check does not look into constructors: take the lock as everywhere else.
      geom::Desk desk = app->enumMonitors();
      base::MutexLock lk(app->mu);
      app->localDesk = std::move(desk);
    }
  }
  ~TestEngine() { stop(); }
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  // Listens at `ip` on the App's port and runs the peer network there, with the dial loop when
  // `dialLoop`; the listen's error when the port cannot be had.
  Error startNetwork(const std::string& ip, bool dialLoop) {
    int port;
    {
      base::MutexLock lk(app->mu);
      port = app->cfg.Port;
    }
    auto ln = net::listen(ip, uint16_t(port));
    if (!ln) return ln.error();
    pn = engine::startPeerNetwork(*app, std::move(*ln));
    if (dialLoop) engine::startDialLoop(pn);
    return {};
  }

  // Ends the App as the program does (quit, then its tasks); once only.
  void stop() {
    if (!app) return;
    app->raiseQuit();
    app->tasks.stop();
    app.reset();
  }

  TempDir dir;
  std::unique_ptr<platform::PlatformHost> host;  // made before the App and ended after it
#ifndef _WIN32
  platform::headless::HeadlessPlatform& plat = static_cast<platform::headless::HeadlessPlatform&>(*host);
#endif
  std::unique_ptr<engine::App> app;
  std::shared_ptr<engine::PeerNetwork> pn;

 private:
  static std::unique_ptr<platform::PlatformHost> makeHost(const EngineOptions& o) {
#ifdef _WIN32
    (void)o;
    return platform::makePlatform();
#else
    return std::make_unique<platform::headless::HeadlessPlatform>(platform::PlatformOptions{o.monitors});
#endif
  }
};

}  // namespace tarnlink::testkit
