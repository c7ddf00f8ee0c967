// Two engines in one process sending files over real loopback connections. The receiving engine
// serves the file stream as its connection layer does: handshake, its greeting, then the first
// message; a file header goes to receiveFiles. A raw sender plays a hand-made stream.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bufstream.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "engine/receive.hpp"
#include "engine/transfer.hpp"
#include "net/net.hpp"
#include "platform/headless/headless.hpp"
#include "proto/messages.hpp"
#include "proto/session.hpp"

namespace tarnlink::engine::testing {

namespace fs = std::filesystem;
namespace hl = platform::headless;

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() / ("tl-transfer-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

inline void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// `n` bytes of a pattern that differs from file to file and from offset to offset.
inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = char(x >> 24);
  }
  return s;
}

// Every path under `root`, relative, "/" separated, folders with a trailing "/", sorted.
inline std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    out.push_back(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline config::Config engineConfig(const std::string& name) {
  config::Config c;
  c.ID = "id-" + name;
  c.MachineName = name;
  c.SecurityKey = "TEST-KEYS-ABCD-EFGH";
  c.Layout.clear();
  c.ClipboardSync = false;
  return c;
}

// One engine with its own headless platform and Downloads folder.
struct Engine {
  // `files` replaces the platform's own files (a fault-injecting subclass of HeadlessFiles).
  explicit Engine(const std::string& name, int port = 0, hl::HeadlessFiles* files = nullptr) {
    config::Config c = engineConfig(name);
    if (port) c.Port = port;
    hl::HeadlessFiles& f = files ? *files : plat.files;
    f.setDownloads(downloads.str());
    platform::Platform p = plat.platform;
    p.files = &f;
    this->files = &f;
    app = newApp(c, p, data.str());
    app->ext.notify = [this](App&, std::string title, std::string text) {
      std::lock_guard lk(mu);
      notes.emplace_back(std::move(title), std::move(text));
    };
  }
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard lk(mu);
    return notes;
  }
  ~Engine() {
    app->shutdown();
    app->tasks.stop();
  }
  fs::path received() const { return downloads.path() / "Tarnlink"; }

  TempDir data, downloads;
  hl::HeadlessPlatform plat;
  hl::HeadlessFiles* files = nullptr;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notes;
  std::unique_ptr<App> app;
};

// Accepts file streams for `engine` on 127.0.0.1 until destroyed.
class FileServer {
 public:
  // What serves a stream whose first message is a file header (receiveFiles by default).
  using Handler = std::function<void(App&, proto::Session&, net::Conn&, std::span<const std::byte>)>;
  explicit FileServer(Engine& e, Handler h = receiveFiles) : e_(e), handler_(std::move(h)) {
    auto l = net::listen("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    ln_ = std::move(*l);
    thread_ = std::thread([this] { loop(); });
  }
  ~FileServer() {
    ln_->close();
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return ln_->addr().port; }
  int served() const { return served_; }

 private:
  void loop() {
    for (;;) {
      auto c = ln_->accept();
      if (!c) return;
      std::shared_ptr<net::Conn> conn = std::move(*c);
      conns_.emplace_back([this, conn] { serve(conn); });
    }
  }
  void serve(std::shared_ptr<net::Conn> conn) {
    auto reader = std::make_shared<BufferedStream>(conn);
    conn->setDeadline(net::after(std::chrono::seconds(10)));
    auto magic = reader->peek(4);
    if (!magic) return conn->close();
    reader->discard(4);
    auto s = proto::ServerHandshake(conn, reader, e_.app->masterKey());
    if (!s) return conn->close();
    std::shared_ptr<proto::Session> sess = std::move(*s);
    proto::Hello hello{e_.app->cfg.ID, e_.app->cfg.MachineName, "2.1.5", {}};
    (void)sess->Send(proto::buildHello(hello));
    auto first = sess->Recv();
    conn->setDeadline({});
    if (first && !first->empty() && uint8_t((*first)[0]) == proto::msgFileHeader) {
      std::vector<std::byte> msg(first->begin(), first->end());
      handler_(*e_.app, *sess, *conn, msg);
      ++served_;
    }
    conn->close();
  }

  Engine& e_;
  Handler handler_;
  std::unique_ptr<net::Listener> ln_;
  std::thread thread_;
  std::vector<std::thread> conns_;  // only touched by the accept thread until the destructor
  std::atomic<int> served_{0};
};

// Registers `to` as a connected peer of `from` at 127.0.0.1, as the connection layer would.
inline void connectPeer(Engine& from, const std::string& name) {
  auto p = std::make_shared<Peer>(name);
  p->Addr = "127.0.0.1:1";
  std::lock_guard lk(from.app->mu);
  from.app->peers[name] = p;
}

// A sender pair: B receives on the port that A dials.
struct Pair {
  explicit Pair(hl::HeadlessFiles* senderFiles = nullptr, FileServer::Handler h = receiveFiles)
      : b("BETA"), server(b, std::move(h)), a("ALPHA", server.port(), senderFiles) {
    connectPeer(a, "BETA");
  }
  Engine b;
  FileServer server;
  Engine a;
  Error send(const std::vector<fs::path>& paths, const SendHooks& hooks = {}) {
    std::vector<std::string> ps;
    for (auto& p : paths) ps.push_back(p.string());
    return sendFiles(*a.app, "BETA", ps, hooks);
  }
};

// A hand-made sender: handshake, then whatever messages the test writes; reads the verdict.
class RawSender {
 public:
  RawSender(int port, const MasterKey& key) {
    auto c = net::dial("127.0.0.1", uint16_t(port), std::chrono::seconds(5));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    conn_ = std::move(*c);
    conn_->setDeadline(net::after(std::chrono::seconds(30)));
    auto s = proto::ClientHandshake(conn_, key);
    EXPECT_TRUE(s.has_value());
    sess_ = std::move(*s);
  }
  ~RawSender() { conn_->close(); }
  void send(const proto::Message& m) { ASSERT_FALSE(sess_->Send(m)); }
  void header(const FileHeader& h) { send(buildFileHeader(h)); }
  void data(const std::string& bytes) {
    proto::Message m(1 + bytes.size());
    m[0] = std::byte{proto::msgFileData};
    std::memcpy(m.data() + 1, bytes.data(), bytes.size());
    send(m);
  }
  void end() { send(buildFileEnd()); }
  // The receiver's verdict, skipping its greeting; nullopt when the connection ends without one.
  std::optional<FileDone> verdict() {
    for (;;) {
      auto m = sess_->Recv();
      if (!m) return std::nullopt;
      if (!m->empty() && uint8_t((*m)[0]) == proto::msgFileDone) return parseFileDone(payloadText(*m));
    }
  }
  net::Conn& conn() { return *conn_; }

 private:
  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<proto::Session> sess_;
};

// The newest transfer record of an engine.
inline Transfer newest(Engine& e) {
  auto v = e.app->transfers.views();
  EXPECT_FALSE(v.empty());
  return v.empty() ? Transfer{} : v.front();
}

// The newest record, or an empty one while there is none yet (for waiting).
inline Transfer peekNewest(Engine& e) {
  auto v = e.app->transfers.views();
  return v.empty() ? Transfer{} : v.front();
}

// Waits (generously) until `pred` holds.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace tarnlink::engine::testing
