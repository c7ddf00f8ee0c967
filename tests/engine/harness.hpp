// Engines wired together in one process: each App runs on its own headless platform, and each
// peer's outgoing queue is handed to the other App's handleMessage, as the connection layer would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/tempdir.hpp"
#include "common/test_engine.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "platform/headless/headless.hpp"
#include "proto/messages.hpp"

namespace tarnlink::engine::testing {

namespace hl = platform::headless;

// A fresh temporary folder, removed afterwards.
struct TempDir : testkit::TempDir {
  TempDir() : testkit::TempDir("tl-engine") {}
};

inline config::Config testConfig(const std::string& name, std::map<std::string, config::Pos> positions) {
  config::Config c;
  c.ID = "id-" + name;
  c.MachineName = name;
  c.SecurityKey = "TEST-KEYS-ABCD-EFGH";
  c.Layout.clear();
  for (auto& [n, _] : positions) c.Layout.push_back(n);
  c.Positions = std::move(positions);
  c.ClipboardSync = false;
  return c;
}

struct Node : testkit::TestEngine {
  // `clock`: the engine's clock (the steady clock when null).
  Node(const std::string& name, std::vector<platform::MonitorRect> monitors,
       std::map<std::string, config::Pos> positions, base::Clock* clock = nullptr)
      : TestEngine(options(name, std::move(monitors), std::move(positions), clock)) {
    EXPECT_TRUE(plat.input.installHooks(*app).has_value());
  }
  std::string name() const {
    base::MutexLock lk(app->mu);
    return app->cfg.MachineName;
  }

  // Hook events as the physical devices would deliver them.
  bool move(int32_t x, int32_t y) { return plat.input.feedMouse(kWmMouseMove, {x, y, 0, 0}); }
  bool button(uint32_t message, uint32_t mouseData = 0) {
    auto [x, y] = plat.input.cursor();
    return plat.input.feedMouse(message, {x, y, mouseData, 0});
  }
  bool key(uint32_t vk, uint32_t scan, bool up, bool extended = false) {
    return plat.input.feedKey({vk, scan, (up ? 0x80u : 0u) | (extended ? 1u : 0u), 0});
  }
  // A relative step of the physical mouse while the cursor is parked.
  bool step(int32_t dx, int32_t dy) {
    Point p;
    {
      base::MutexLock lk(app->mu);
      p = app->control.park;
    }
    return move(p.X + dx, p.Y + dy);
  }
  std::string focus() {
    base::MutexLock lk(app->mu);
    return app->control.focus;
  }
  // The cursor requests queued so far (taken from the queue).
  std::vector<bool> cursorRequests() { return app->cursorCh.drain(); }

 private:
  static testkit::EngineOptions options(const std::string& name, std::vector<platform::MonitorRect> monitors,
                                        std::map<std::string, config::Pos> positions, base::Clock* clock) {
    testkit::EngineOptions o;
    o.config = testConfig(name, std::move(positions));
    o.monitors = std::move(monitors);
    o.readDesk = true;
    if (clock) o.beforeApp = [clock](platform::Platform& p) { p.clock = clock; };
    return o;
  }
};

// One message as it travelled: who sent it to whom, and its bytes.
struct Sent {
  std::string from, to;
  proto::Message msg;
};

// Connects nodes pairwise (each knows the other's screen) and delivers their queued messages.
class Wire {
 public:
  void connect(Node& a, Node& b) {
    nodes_[a.name()] = &a;
    nodes_[b.name()] = &b;
    add(a, b);
    add(b, a);
  }
  // Delivers every queued message, repeatedly, until no queue holds anything.
  void pump() {
    for (bool any = true; any;) {
      any = false;
      for (auto& l : links_) {
        for (auto& m : l.out->queue.drain()) {
          any = true;
          log.push_back({l.from->name(), l.to->name(), m});
          l.to->app->handleMessage(l.in, m);
        }
      }
    }
  }
  // The types of the messages delivered from `from` to `to`, in order.
  std::vector<uint8_t> types(const std::string& from, const std::string& to) const {
    std::vector<uint8_t> t;
    for (auto& s : log)
      if (s.from == from && s.to == to) t.push_back(uint8_t(s.msg[0]));
    return t;
  }
  std::vector<proto::Message> messages(const std::string& from, const std::string& to, uint8_t type) const {
    std::vector<proto::Message> out;
    for (auto& s : log)
      if (s.from == from && s.to == to && uint8_t(s.msg[0]) == type) out.push_back(s.msg);
    return out;
  }
  std::shared_ptr<Peer> peerOf(Node& at, const std::string& name) {
    base::MutexLock lk(at.app->mu);
    return at.app->pcs.peer(name);
  }
  std::vector<Sent> log;

 private:
  struct Link {
    Node* from;
    Node* to;
    std::shared_ptr<Peer> out;  // `to` as seen by `from`
    std::shared_ptr<Peer> in;   // `from` as seen by `to`
  };
  void add(Node& from, Node& to) {
    // Each App's mutex is taken on its own, never one under the other (as between real PCs).
    const std::string fromName = from.name(), toName = to.name();
    auto p = std::make_shared<Peer>(toName);
    auto m = to.plat.display.metrics();
    p->Screen = proto::Screen{m.left, m.top, m.width, m.height, to.app->enumMonitors().Monitors};
    {
      base::MutexLock lk(from.app->mu);
      from.app->pcs.setPeer(toName, p);
    }
    peers_[{fromName, toName}] = p;
    rebuild();
  }
  void rebuild() {
    links_.clear();
    for (auto& [k, out] : peers_) {
      auto back = peers_.find({k.second, k.first});
      if (back == peers_.end()) continue;
      links_.push_back({nodes_.at(k.first), nodes_.at(k.second), out, back->second});
    }
  }
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Peer>> peers_;
  std::map<std::string, Node*> nodes_;
  std::vector<Link> links_;
};

inline proto::Message bytes(std::initializer_list<int> v) {
  proto::Message m;
  for (int b : v) m.push_back(std::byte(uint8_t(b)));
  return m;
}

}  // namespace tarnlink::engine::testing
