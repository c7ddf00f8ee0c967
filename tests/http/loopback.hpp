// A real loopback server for tests: a listener on 127.0.0.1 at a free port whose connections are
// served by the HTTP server core with the given handler.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "http/server.hpp"
#include "net/net.hpp"

namespace tarnlink::http::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(Handler h, ServerOptions opts = {}) : server_(std::move(h), std::move(opts)) {
    auto l = net::listen("127.0.0.1", 0);
    if (l) listener_ = std::move(*l);
    if (!listener_) return;
    thread_ = std::thread([this] {
      server_.serve([this]() -> std::unique_ptr<Stream> {
        auto c = listener_->accept();
        if (!c) return nullptr;
        return std::move(*c);
      });
    });
  }
  ~LoopbackServer() {
    if (listener_) listener_->close();
    if (thread_.joinable()) thread_.join();
    server_.stop();
  }
  bool ok() const { return listener_ != nullptr; }
  uint16_t port() const { return listener_->addr().port; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

 private:
  Server server_;
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
};

}  // namespace tarnlink::http::testing
