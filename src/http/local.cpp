#include "http/local.hpp"

#include "base/log.hpp"
#include "base/version.hpp"
#include "config/process.hpp"
#include "engine/peers.hpp"
#include "engine/receive.hpp"
#include "platform/files.hpp"
#include "platform/service.hpp"
#include "platform/system.hpp"
#include "update/manifest.hpp"

namespace tarnlink::http {

ApiServices engineServices(engine::App& app) {
  ApiServices s = defaultServices();
  engine::App* a = &app;
  s.closeAllPeers = [a] { engine::closeAllPeers(*a); };
  if (!app.dataDir.empty()) {
    std::string path = sys::joinPath({app.dataDir, "config.json"});
    s.saveConfig = [path](const config::Config& c) { return config::saveConfig(c, path); };
  }
  s.signedBuild = !update::releasePublicKey().empty();
  s.openReceived = [a] {
    if (!a->plat.files) return;
    std::string root = engine::receiveRoot(*a);  // Downloads\Tarnlink of the signed-in user
    if (root.empty()) return;                    // nobody signed in: the reply is ok all the same
    if (Error e = a->plat.files->makeDirs(root)) logf("Could not create {}: {}", root, e.text());
    // An agent (the system account) shows it in the signed-in user's own Explorer.
    if (!config::serviceMode())
      a->plat.files->openFolder(root, {});
    else if (a->plat.services)
      sys::openFolderInSession(*a->plat.services, root, {});
  };
  return s;
}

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
