// Loopback pieces shared by the native and the Windows transfer tests: a file-stream server that
// serves connections as the connection layer does (handshake, its greeting, then the first
// message; a file header goes to receiveFiles), a way to register a peer, and a raw sender that
// plays a hand-made stream; the settings of a test engine.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bufstream.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "engine/receive.hpp"
#include "engine/transfer.hpp"
#include "net/net.hpp"
#include "proto/messages.hpp"
#include "proto/session.hpp"

namespace tarnlink::engine::testing {

// Accepts file streams for `app` on 127.0.0.1 until destroyed.
class FileServer {
 public:
  // What serves a stream whose first message is a file header (receiveFiles by default).
  using Handler = std::function<void(App&, proto::Session&, net::Conn&, std::span<const std::byte>)>;
  explicit FileServer(App& app, Handler h = receiveFiles) : app_(app), handler_(std::move(h)) {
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
    auto s = proto::ServerHandshake(conn, reader, app_.masterKey());
    if (!s) return conn->close();
    std::shared_ptr<proto::Session> sess = std::move(*s);
    proto::Hello hello;
    {
      base::MutexLock lk(app_.mu);
      hello = proto::Hello{app_.cfg.ID, app_.cfg.MachineName, "2.1.5", {}};
    }
    (void)sess->Send(proto::buildHello(hello));
    auto first = sess->Recv();
    conn->setDeadline({});
    if (first && !first->empty() && uint8_t((*first)[0]) == proto::msgFileHeader) {
      std::vector<std::byte> msg(first->begin(), first->end());
      handler_(app_, *sess, *conn, msg);
      ++served_;
    }
    conn->close();
  }

  App& app_;
  Handler handler_;
  std::unique_ptr<net::Listener> ln_;
  std::thread thread_;
  std::vector<std::thread> conns_;  // only touched by the accept thread until the destructor
  std::atomic<int> served_{0};
};

// The settings of a test engine: its name, the shared test key, no layout, no clipboard; `port`
// when not 0.
inline config::Config engineConfig(const std::string& name, int port = 0) {
  config::Config c;
  c.ID = "id-" + name;
  c.MachineName = name;
  c.SecurityKey = "TEST-KEYS-ABCD-EFGH";
  c.Layout.clear();
  c.ClipboardSync = false;
  if (port) c.Port = port;
  return c;
}

// Registers `to` as a connected peer of `from` at 127.0.0.1, as the connection layer would.
inline void connectPeer(App& from, const std::string& name) {
  auto p = std::make_shared<Peer>(name);
  p->Addr = "127.0.0.1:1";
  base::MutexLock lk(from.mu);
  from.pcs.setPeer(name, p);
}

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
  void send(const proto::Message& m) { ASSERT_TRUE(sess_->Send(m).ok()); }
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

}  // namespace tarnlink::engine::testing
