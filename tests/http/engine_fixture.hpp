// An App on a headless platform behind the real local server on 127.0.0.1, with services that
// record what the handlers asked for, and a raw HTTP client so that every byte of a request
// (the Host header above all) is exactly what the test wrote.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "common/test_engine.hpp"
#include "config/config.hpp"
#include "config/process.hpp"
#include "engine/app.hpp"
#include "http/api.hpp"
#include "http/loopback.hpp"
#include "net/net.hpp"
#include "platform/platform.hpp"

namespace tarnlink::http::testing {

struct RawReply {
  int status = 0;
  Headers headers;
  std::string body;
  bool complete = false;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (equalFold(k, name)) return v;
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& h : headers)
      if (equalFold(h.first, name)) return true;
    return false;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Sends `request` as it stands and reads the reply until the server closes.
inline RawReply rawExchange(uint16_t port, const std::string& request) {
  RawReply r;
  auto c = net::dial("127.0.0.1", port, std::chrono::seconds(5));
  if (!c) return r;
  (*c)->setDeadline(net::after(std::chrono::seconds(30)));
  if ((*c)->write(std::span(reinterpret_cast<const std::byte*>(request.data()), request.size())).failed()) return r;
  std::string in;
  std::byte buf[8192];
  for (;;) {
    auto n = (*c)->read(buf);
    if (!n) break;
    in.append(reinterpret_cast<const char*>(buf), *n);
  }
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = in.substr(0, end);
  r.body = in.substr(end + 4);
  size_t line = head.find("\r\n");
  std::string status = head.substr(0, line);
  if (status.size() >= 12) r.status = std::stoi(status.substr(9, 3));
  while (line != std::string::npos) {
    size_t start = line + 2;
    line = head.find("\r\n", start);
    std::string h = head.substr(start, line == std::string::npos ? std::string::npos : line - start);
    if (size_t colon = h.find(':'); colon != std::string::npos) {
      std::string v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(h.substr(0, colon), v);
    }
  }
  r.complete = true;
  return r;
}

// What the handlers asked of the rest of the program.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  int closeAll = 0;
  int menuUpdates = 0;
  std::vector<bool> autoStart;
  std::vector<config::Config> saved;
  std::vector<bool> updateChecks;
  int installs = 0;
  int openReceived = 0;
  int serviceStops = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> sends;

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
  void bump(const std::function<void()>& change) {
    {
      std::lock_guard lk(mu);
      change();
    }
    cv.notify_all();
  }
};

// The App's update control: records the checks and installs asked for.
struct RecordedUpdates final : engine::UpdateControl {
  explicit RecordedUpdates(Recorder& r) : rec(r) {}
  void checkUpdate(bool user) override { rec.bump([&] { rec.updateChecks.push_back(user); }); }
  Error installUpdate() override {
    rec.bump([&] { ++rec.installs; });
    return {};
  }
  Recorder& rec;
};

class EngineFixture : public ::testing::Test {
 protected:
  static constexpr const char* kSelf = "ALPHA";

  void SetUp() override {
    testkit::EngineOptions o;
    o.config = config::defaultConfig();
    o.config.MachineName = kSelf;
    o.config.Layout = {kSelf};
    config::normalize(o.config);
    configure(o.config);
    o.dataPrefix = "tl-http";
    o.role = role();
    engine_ = std::make_unique<testkit::TestEngine>(std::move(o));
    host_ = engine_->host.get();
    dir_ = engine_->dir.path();
    app_ = engine_->app.get();
    updates_ = std::make_shared<RecordedUpdates>(rec_);
    app_->updates = updates_;
    server_ = std::make_unique<LoopbackServer>(httpHandler(*app_, services()), serverOptions());
    ASSERT_TRUE(server_->ok());
  }

  void TearDown() override {
    server_.reset();
    engine_.reset();  // the App ends before its platform and data folder
    app_ = nullptr;
    host_ = nullptr;
  }

  // Tests may change the settings before the App is built.
  virtual void configure(config::Config&) {}
  // The App's role: the per-user program unless a test runs the service's agent.
  virtual Role role() const { return Role::User; }

  static ServerOptions serverOptions() {
    ServerOptions o;
    o.bodyLimit = requestBodyLimit;
    return o;
  }

  virtual ApiServices services() {
    ApiServices s;
    Recorder* r = &rec_;
    s.localIPv4s = [] { return std::vector<std::string>{"192.168.1.20", "10.0.0.5"}; };
    s.installed = [] { return false; };
    s.setAutoStart = [r](bool on) {
      r->bump([&] { r->autoStart.push_back(on); });
      return Error{};
    };
    s.saveConfig = [r](const config::Config& c) {
      r->bump([&] { r->saved.push_back(c); });
      return Error{};
    };
    s.closeAllPeers = [r] { r->bump([&] { ++r->closeAll; }); };
    s.updateContextMenu = [r] { r->bump([&] { ++r->menuUpdates; }); };
    s.openReceived = [r] { r->bump([&] { ++r->openReceived; }); };
    s.stopService = [r] { r->bump([&] { ++r->serviceStops; }); };
    s.sendFiles = [r](engine::App&, const std::string& target, const std::vector<std::string>& paths) {
      r->bump([&] { r->sends.emplace_back(target, paths); });
      return Error{};
    };
    // Most paths of these tests are Windows paths that this machine cannot hold; the tests of the
    // check itself clear this, so the engine's own check runs on real files.
    s.sendable = [](const std::string&) { return Error{}; };
    return s;
  }

  uint16_t port() const { return server_->port(); }
  const std::string& token() const { return config::dashboardToken(); }

  RawReply raw(const std::string& request) { return rawExchange(port(), request); }

  // A request as the dashboard sends it: right Host, the token, JSON for anything but GET.
  RawReply call(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& extraHeaders = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                      "\r\nX-Tarnlink-Token: " + token() + "\r\nConnection: close\r\n" + extraHeaders;
    if (method != "GET") req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return raw(req);
  }

  nlohmann::json state() { return call("GET", "/api/state").json(); }
  // A copy of the engine's settings, taken under its lock.
  config::Config settings() const {
    base::MutexLock lk(app_->mu);
    return app_->cfg;
  }

  std::unique_ptr<testkit::TestEngine> engine_;
  platform::PlatformHost* host_ = nullptr;  // engine_'s
  std::filesystem::path dir_;               // engine_'s data folder
  engine::App* app_ = nullptr;              // engine_'s
  std::shared_ptr<RecordedUpdates> updates_;
  Recorder rec_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace tarnlink::http::testing
