// Engines in one process connected through real sockets: each on its own loopback address
// (127.0.0.x) at one shared port, with its own headless platform and data folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "common/tempdir.hpp"
#include "common/test_engine.hpp"
#include "common/wait.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "engine/clipboard.hpp"
#include "engine/peers.hpp"
#include "net/net.hpp"
#include "platform/headless/headless.hpp"

namespace tarnlink::engine::nettest {

namespace hl = platform::headless;
using namespace std::chrono_literals;
using testkit::waitUntil;

// A fresh temporary folder, removed afterwards.
struct TempDir : testkit::TempDir {
  TempDir() : testkit::TempDir("tl-network") {}
};

// A port free on every address the test uses.
inline uint16_t sharedPort(const std::vector<std::string>& ips) {
  for (int tries = 0; tries < 50; ++tries) {
    auto first = net::listen(ips.front(), 0);
    if (!first) continue;
    uint16_t port = (*first)->addr().port;
    (*first)->close();
    bool ok = true;
    std::vector<std::unique_ptr<net::Listener>> held;
    for (const auto& ip : ips) {
      auto l = net::listen(ip, port);
      auto u = net::bindUdp(ip, port);
      if (!l || !u) {
        ok = false;
        break;
      }
      held.push_back(std::move(*l));
    }
    if (ok) return port;
  }
  ADD_FAILURE() << "no shared free port";
  return 0;
}

// Runs `fn` on a thread; done() tells whether it returned. Joined when destroyed.
class Task {
 public:
  explicit Task(std::function<void()> fn) : t_([this, fn] {
    fn();
    done_ = true;
  }) {}
  ~Task() {
    if (t_.joinable()) t_.join();
  }
  bool done() const { return done_; }

 private:
  std::atomic<bool> done_{false};
  std::thread t_;
};

struct NodeSpec {
  std::string name;   // machine name; ID is "id-" + name
  std::string ip;     // 127.0.0.x
  std::vector<std::string> layout;
  std::map<std::string, std::string> addresses;
  std::string key = "TEST-KEYS-ABCD-EFGH";
  bool clipboardSync = true;
  bool dial = true;  // run the dial loop
};

class NetNode : public testkit::TestEngine {
 public:
  NetNode(const NodeSpec& s, uint16_t port) : TestEngine(options(s, port)), spec(s) {
    installClipboardSharing(*app);
    Error e = startNetwork(s.ip, s.dial);
    EXPECT_TRUE(e.ok()) << e.text();
  }
  ~NetNode() { stop(); }
  void stop() {
    if (!app) return;
    app->raiseQuit();  // the network's supervisor closes every connection, so dials end
    direct_.clear();
    TestEngine::stop();
  }

  // One dial task of `name` at `addr`, on a thread of its own (outside the dial loop).
  const Task& dial(const std::string& name, const std::string& addr) {
    int port;
    {
      base::MutexLock lk(app->mu);
      port = app->cfg.Port;
    }
    direct_.push_back(std::make_unique<Task>([this, name, addr, port] { pn->dialTask(name, addr, port); }));
    return *direct_.back();
  }

  std::shared_ptr<Peer> peer(const std::string& name) {
    base::MutexLock lk(app->mu);
    return app->pcs.peer(name);
  }
  std::string status(const std::string& name) {
    base::MutexLock lk(app->mu);
    return app->pcs.status(name);
  }
  bool connected(const std::string& name) { return peer(name) != nullptr; }
  // Whether a dial task of `name` runs (one that registered the peer runs as long as it is connected).
  bool dialing(const std::string& name) {
    base::MutexLock lk(app->mu);
    return app->pcs.dialing(name);
  }

  NodeSpec spec;

 private:
  static testkit::EngineOptions options(const NodeSpec& s, uint16_t port) {
    testkit::EngineOptions o;
    o.config.ID = "id-" + s.name;
    o.config.MachineName = s.name;
    o.config.SecurityKey = s.key;
    o.config.Port = port;
    o.config.Layout = s.layout;
    o.config.Addresses = s.addresses;
    o.config.ClipboardSync = s.clipboardSync;
    o.dataPrefix = "tl-network";
    o.readDesk = true;
    return o;
  }
  std::vector<std::unique_ptr<Task>> direct_;
};

// The lines logged since the last logger().reset() that contain `part`.
inline int logCount(std::string_view part) {
  int n = 0;
  for (const auto& l : logger().recent(Logger::kRecentMax))
    if (l.find(part) != std::string::npos) ++n;
  return n;
}

}  // namespace tarnlink::engine::nettest
