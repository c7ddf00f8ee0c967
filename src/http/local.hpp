// The engine's local HTTP server: the API's handler on the server core with a 10 s limit for each
// request head and bounded bodies, serving the loopback connections that the port's acceptor
// hands over.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/stream.hpp"
#include "http/api.hpp"
#include "http/server.hpp"

namespace tarnlink::http {

// The message shown when another program answers on the port: its name, the port and the
// settings file's path.
std::string portConflictMessage(const std::string& other, int port, const std::string& settingsPath);

class LocalServer {
 public:
  LocalServer(engine::App& app, ApiServices svc);
  ~LocalServer();  // stop()
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Serves the connections that `accept` gives on a thread of its own, until it returns null
  // (the hand-over listener was closed). `close` closes that listener; stop() calls it.
  void start(std::function<std::unique_ptr<Stream>()> accept, std::function<void()> close = {});
  // Closes the listener (if start was given a way to), waits for the serving thread, then ends
  // the open connections. Safe to call twice.
  void stop();

  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  std::function<void()> close_;
  std::thread thread_;
};

}  // namespace tarnlink::http
