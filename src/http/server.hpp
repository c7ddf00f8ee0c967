// The local HTTP/1.1 server: one thread per connection up to a bound, a time limit on every
// request head and body, and a bound on every request body. It serves connections handed to it (by the port's acceptor, or by a
// test), over any tarnlink::Stream; the bytes that the acceptor already read to tell HTTP from the
// peer protocol can be passed in front of the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/thread_annotations.hpp"
#include "http/message.hpp"

namespace tarnlink::http {

struct ServerOptions {
  // A request head (request line and headers) must arrive within this time of the server starting
  // to wait for it, also between the requests of a kept-alive connection, and so must the body
  // that a head announces; otherwise the connection is dropped.
  std::chrono::milliseconds headerTimeout{10000};
  // Connections served at once (each on a thread of its own). A new one beyond them takes the
  // place of the one that has waited longest for its request; when all are inside a handler the
  // new one is closed.
  size_t maxConnections = 64;
  // Largest request head.
  size_t headerLimit = 64 * 1024;
  // Largest request body for a path; a larger body gets 413 and the connection is closed.
  std::function<size_t(std::string_view path)> bodyLimit = [](std::string_view) { return size_t{1} << 20; };
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes connections from `accept` until it returns null (its listener closed) or stop() is
  // called, each served on a thread of its own. Returns when `accept` gives up.
  void serve(const std::function<std::unique_ptr<Stream>()>& accept);

  // Serves one connection on its own thread; `prefix` holds bytes already read from it.
  void start(std::unique_ptr<Stream> conn, std::span<const std::byte> prefix = {});

  // Serves one connection on the calling thread until it ends.
  void serveConn(Stream& conn, std::span<const std::byte> prefix = {});

  // Closes every open connection and waits for their threads. Later connections are refused.
  void stop();

 private:
  struct Watch;
  void watchLoop();
  void arm(Stream* s, std::chrono::steady_clock::time_point at) EXCLUDES(mu_);
  void disarm(Stream* s) EXCLUDES(mu_);
  void setBusy(Stream* s, bool busy) EXCLUDES(mu_);
  void reap() REQUIRES(mu_);

  Handler handler_;
  ServerOptions opts_;

  base::Mutex mu_;
  base::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Armed head deadlines, by stream.
  std::map<Stream*, std::chrono::steady_clock::time_point> deadlines_ GUARDED_BY(mu_);
  // Streams whose request is inside the handler (they are not displaced).
  std::set<Stream*> busy_ GUARDED_BY(mu_);
  struct Live {
    std::unique_ptr<Stream> conn;
    std::thread thread;
    bool done = false;
    bool closing = false;  // displaced by a newer connection
  };
  std::list<Live> live_ GUARDED_BY(mu_);
  std::thread watcher_;
};

// One GET of `target` over `conn` ("Connection: close"; `host` is sent as the Host header): the
// reply's status, headers and body. A body longer than `maxBody` is not read (the reply's body
// is then empty or cut short). The caller sets the stream's deadlines. An error means no reply.
Result<Response> getOnce(Stream& conn, std::string_view host, std::string_view target, size_t maxBody);

}  // namespace tarnlink::http
