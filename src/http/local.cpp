#include "http/local.hpp"

#include "base/version.hpp"

namespace tarnlink::http {

std::string portConflictMessage(const std::string& other, int port, const std::string& settingsPath) {
  return "Another program (" + other + ") is already using port " + std::to_string(port) + " on this PC, so " +
         kAppName + " can't run on it.\n\nClose that program, or change \"port\" in:\n" + settingsPath +
         "\n(use the same port on all your PCs).";
}

LocalServer::LocalServer(engine::App& app, ApiServices svc) {
  ServerOptions opts;
  opts.headerTimeout = std::chrono::seconds(10);
  opts.bodyLimit = requestBodyLimit;
  server_ = std::make_unique<Server>(httpHandler(app, std::move(svc)), std::move(opts));
}

LocalServer::~LocalServer() { stop(); }

void LocalServer::start(std::function<std::unique_ptr<Stream>()> accept, std::function<void()> close) {
  close_ = std::move(close);
  thread_ = std::thread([this, accept = std::move(accept)] { server_->serve(accept); });
}

void LocalServer::stop() {
  if (close_) close_();
  if (thread_.joinable()) thread_.join();
  server_->stop();
}

}  // namespace tarnlink::http
