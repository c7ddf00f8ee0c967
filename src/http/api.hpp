// The local API over the App: the route table of the server (httpHandler) and its handlers.
// Update checks and installs go to the App's update control (App::updates, the Updater); what
// else the handlers need from other parts of the program (peers, the shell, the file sender)
// comes in through ApiServices, so each part can be wired in by the engine and replaced by a
// recorder in tests.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/app.hpp"
#include "engine/sendqueue.hpp"
#include "http/message.hpp"
#include "proto/messages.hpp"
#include "proto/session.hpp"

namespace tarnlink::http {

struct ApiServices {
  // This PC's IPv4 addresses (called without the App lock).
  std::function<std::vector<std::string>()> localIPv4s;
  // The running program file is the per-user installed copy (called without the App lock).
  std::function<bool()> installed;
  // Writes or removes the per-user start entry.
  std::function<Error(bool on)> setAutoStart;
  // Writes the settings file.
  std::function<Error(const config::Config&)> saveConfig;
  // Closes every peer connection (the dialler reconnects).
  std::function<void()> closeAllPeers;
  // Rebuilds the Explorer send menu (run as a background task).
  std::function<void()> updateContextMenu;
  // Creates and opens the received-files folder.
  std::function<void()> openReceived;
  // Stops the installed service ("sc.exe stop Tarnlink").
  std::function<void()> stopService;
  // The transfer records for the state, newest first (called without the App lock).
  std::function<nlohmann::ordered_json()> transferViews;
  // The file sender that a batch of "/api/send" paths is handed to.
  engine::SendFilesFn sendFiles = engine::sendFilesUnavailable;
  // Whether a path of "/api/send" can be sent, checked before it joins a batch (empty: the
  // engine's own check on the platform's files).
  std::function<Error(const std::string& path)> sendable;
  // Derives the master key of a security key: 120,000 rounds, tens of milliseconds. Called
  // without the App lock, so the hooks never wait for it.
  std::function<proto::Key(std::string_view securityKey)> deriveMaster = proto::DeriveMaster;
  // The build carries a release-signing public key.
  bool signedBuild = false;
  // How long "/api/send" gathers paths for one PC, and how long "/api/quit" waits after replying.
  std::chrono::milliseconds sendWindow{900};
  std::chrono::milliseconds quitDelay{300};
};

// The services that exist in every build: interface addresses, the installed check, the start
// entry, the settings file, the service stop through sc.exe, the signing key. The rest stay empty.
// The platform's locations, registry and child tools serve them; `plat` must outlive them.
ApiServices defaultServices(platform::Platform& plat);

// "2560×1440" (U+00D7 between), or "" when the width is 0.
std::string screenStr(const proto::Screen& s);

// Whether a path from "/api/send" names a file of this PC: by Windows rules a drive letter and a
// separator, or a UNC path \\server\share (device paths \\.\ and \\?\ are not accepted); in the
// native build also a path beginning with "/". Returns the path cleaned lexically, or "" to drop it.
std::string acceptSendPath(std::string_view path);

class Api {
 public:
  Api(engine::App& app, ApiServices svc);
  ~Api();

  void apiState(const Request& req, Response& res);
  void apiSettings(const Request& req, Response& res);
  void apiLayout(const Request& req, Response& res);
  void apiKey(const Request& req, Response& res);
  void apiTray(const Request& req, Response& res);
  void apiSend(const Request& req, Response& res);
  void apiOpenReceived(const Request& req, Response& res);
  void apiRelease(const Request& req, Response& res);
  void apiGameLock(const Request& req, Response& res);
  void apiUpdateCheck(const Request& req, Response& res);
  void apiUpdateInstall(const Request& req, Response& res);
  void apiQuit(const Request& req, Response& res);
  void ping(const Request& req, Response& res);
  void icon(const Request& req, Response& res);
  void page(const Request& req, Response& res);

  // The state object (the body of "/api/state").
  nlohmann::ordered_json state();
  void queueSend(const std::string& target, const std::vector<std::string>& paths);

 private:
  void save(const config::Config& copy) EXCLUDES(saveMu_, app_.mu);

  engine::App& app_;
  ApiServices svc_;
  engine::SendQueue sends_;
  base::Mutex saveMu_;  // saves one at a time; taken before App::mu, never under it
};

// The server's handler: the host check around the route table; the "/api/" routes behind the
// token guard with the process's dashboardToken. The returned handler owns the Api.
Handler httpHandler(engine::App& app, ApiServices svc);

// The largest request body the server takes for a path (give it to ServerOptions::bodyLimit).
size_t requestBodyLimit(std::string_view path);

// Who answers the ping path on 127.0.0.1:port: "" when nothing answers or this installation does
// ("tarnlink:" + id), else the reply's "Server" header, or "an unknown program".
std::string portOwnerCheck(int port, const std::string& id);

}  // namespace tarnlink::http
