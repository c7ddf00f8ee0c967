// One engine on 127.0.0.2 under the floods a neighbour without the key can send it, each from
// another loopback address of this process: silent connections, large first frames that stall,
// wrong-key attempts, and spoofed discovery beacons with ever new names. Prints, per flood, whether
// the PC of the layout (127.0.0.3) still connects, the process's resident memory at its peak and
// after, the log's growth, the discovered table's size, how long "/api/state" takes and how long a
// hook waits for the App lock meanwhile. Figures only: nothing here passes or fails.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "common/test_engine.hpp"
#include "common/wait.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "engine/discovery.hpp"
#include "engine/peers.hpp"
#include "http/api.hpp"
#include "net/net.hpp"
#include "platform/headless/headless.hpp"
#include "platform/os.hpp"
#include "proto/messages.hpp"
#include "proto/session.hpp"

using namespace tarnlink;
using namespace tarnlink::engine;
using namespace std::chrono;
namespace hl = platform::headless;
namespace fs = std::filesystem;

namespace {

using Clock = steady_clock;

// Resident memory of this process in MiB (VmRSS).
double rssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Samples the resident memory every 20 ms until stopped; keeps the peak.
class RssPeak {
 public:
  RssPeak() : t_([this] {
    while (!stop_) {
      double now = rssMiB();
      double p = peak_.load();
      while (now > p && !peak_.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  ~RssPeak() { end(); }
  double end() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread t_;
};

struct Node : testkit::TestEngine {
  Node(const std::string& name, const std::string& ip, uint16_t port, const std::string& peer,
       const std::string& peerIP, const std::string& key)
      : TestEngine(options(name, port, peer, peerIP, key)) {
    if (Error e = startNetwork(ip, true); e.failed()) {
      std::printf("listen %s:%u failed: %s\n", ip.c_str(), port, e.text().c_str());
      std::exit(1);
    }
  }
  bool connected(const std::string& name) {
    base::MutexLock lk(app->mu);
    return app->pcs.connected(name) > 0;
  }

 private:
  static testkit::EngineOptions options(const std::string& name, uint16_t port, const std::string& peer,
                                        const std::string& peerIP, const std::string& key) {
    testkit::EngineOptions o;
    o.config.ID = "id-" + name;
    o.config.MachineName = name;
    o.config.SecurityKey = key;
    o.config.Port = port;
    o.config.Layout = {name, peer};
    o.config.Addresses = {{peer, peerIP}};
    o.dataPrefix = "tl-flood-" + name;
    o.readDesk = true;
    return o;
  }
};

uint16_t freePort() {
  for (int tries = 0; tries < 50; ++tries) {
    auto l = net::listen("127.0.0.2", 0);
    if (!l) continue;
    uint16_t p = (*l)->addr().port;
    (*l)->close();
    auto a = net::listen("127.0.0.3", p);
    auto u = net::bindUdp("127.0.0.2", p);
    if (a && u) return p;
  }
  return 0;
}

const std::string kKey = "FLOO-DTES-TKEY-0001";

// The PC of the layout starts (after the flood began) and connects; returns the seconds it took,
// or -1 when it did not within 30 s.
double layoutPeerConnects(Node& a, uint16_t port) {
  auto t0 = Clock::now();
  Node b("B", "127.0.0.3", port, "A", "127.0.0.2", kKey);
  bool ok = testkit::waitUntil([&] { return a.connected("B") && b.connected("A"); }, 30s);
  return ok ? duration<double>(Clock::now() - t0).count() : -1;
}

void floodSilent(Node& a, uint16_t port) {
  RssPeak peak;
  double before = rssMiB();
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  // 300 connections a second from 127.0.0.5, each kept open by the sender until 2,400 are.
  std::thread attacker([&] {
    std::deque<std::unique_ptr<net::Conn>> held;
    auto next = Clock::now();
    while (!stop) {
      auto c = net::dial("127.0.0.2", port, net::Duration(1000), "127.0.0.5");
      if (c) {
        held.push_back(std::move(*c));
        ++opened;
        if (held.size() > 2400) held.pop_front();
      }
      next += microseconds(3333);
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(3s);
  size_t kept = a.pn->pendingFrom("127.0.0.5");
  double took = layoutPeerConnects(a, port);
  stop = true;
  attacker.join();
  std::printf("silent connections (300/s from one address, %d opened): layout peer %s%s; engine keeps %zu of them; "
              "RSS %.1f MiB before, peak %.1f MiB\n",
              opened.load(), took >= 0 ? "connected after " : "NOT connected",
              took >= 0 ? (std::to_string(took).substr(0, 4) + " s").c_str() : "", kept, before,
              peak.end());
}

void floodLargeFirstFrames(Node& a, uint16_t port) {
  RssPeak peak;
  double before = rssMiB();
  // 250 connections from as many addresses, each a first frame of 4 MiB - 1 that stalls before
  // its last byte.
  std::vector<std::shared_ptr<net::Conn>> held;
  std::vector<std::byte> body(4 * 1024 * 1024 - 2, std::byte{0x5a});
  for (int i = 0; i < 250; ++i) {
    std::string from = "127.0.1." + std::to_string(1 + i % 250);
    auto c = net::dial("127.0.0.2", port, net::Duration(1000), from);
    if (!c) continue;
    std::shared_ptr<net::Conn> conn = std::move(*c);
    conn->setDeadline(net::after(5s));
    auto s = proto::ClientHandshake(conn, proto::DeriveMaster("WRONG-KEY-AAAA-BBBB"));
    if (!s) continue;
    uint32_t L = 4 * 1024 * 1024 - 1;
    std::byte hdr[4] = {std::byte(L >> 24), std::byte(L >> 16), std::byte(L >> 8), std::byte(L)};
    (void)conn->write(hdr);
    (void)conn->write(body);  // may all sit in the socket buffers although the engine closed at the header
    held.push_back(conn);
  }
  double took = layoutPeerConnects(a, port);
  double during = peak.end();
  std::printf("large stalled first frames (%zu x 4 MiB - 1): layout peer %s; RSS %.1f MiB before, peak %.1f MiB, ",
              held.size(), took >= 0 ? "connected" : "NOT connected", before, during);
  held.clear();
  std::this_thread::sleep_for(1s);
  std::printf("%.1f MiB after they closed\n", rssMiB());
}

void floodWrongKey(Node& a, uint16_t port) {
  RssPeak peak;
  const fs::path log = a.dir.path() / "tarnlink.log";
  std::error_code ec;
  auto sizeBefore = fs::file_size(log, ec);
  if (ec) sizeBefore = 0;
  // Wrong-key attempts from 127.0.0.6 for 20 s, as fast as they go.
  auto end = Clock::now() + 20s;
  int attempts = 0;
  proto::Key wrong = proto::DeriveMaster("WRONG-KEY-CCCC-DDDD");
  proto::Hello h;
  h.ID = "id-X";
  h.Name = "X";
  h.Version = "2.1.5";
  auto hello = proto::buildHello(h);
  while (Clock::now() < end) {
    auto c = net::dial("127.0.0.2", port, net::Duration(1000), "127.0.0.6");
    if (!c) continue;
    std::shared_ptr<net::Conn> conn = std::move(*c);
    conn->setDeadline(net::after(2s));
    auto s = proto::ClientHandshake(conn, wrong);
    if (!s) continue;
    (void)(*s)->Send(hello);
    ++attempts;
  }
  std::this_thread::sleep_for(500ms);
  auto sizeAfter = fs::file_size(log, ec);
  auto older = fs::file_size(a.dir.path() / "tarnlink.log.1", ec);
  if (ec) older = 0;
  double took = layoutPeerConnects(a, port);
  std::printf("wrong-key attempts (%d in 20 s from one address): log grew by %llu bytes (older generation %llu bytes); "
              "layout peer %s; RSS peak %.1f MiB\n",
              attempts, static_cast<unsigned long long>(sizeAfter - sizeBefore), static_cast<unsigned long long>(older),
              took >= 0 ? "connected" : "NOT connected", peak.end());
}

void floodBeacons(Node& a, uint16_t port) {
  RssPeak peak;
  auto sock = net::bindUdp("127.0.0.2", port);
  if (!sock) {
    std::printf("beacons: UDP %u unavailable\n", port);
    return;
  }
  std::shared_ptr<net::UdpSocket> rx = std::move(*sock);
  std::thread receiver([&] { receiveBeacons(*a.app, *rx); });
  auto from = net::bindUdp("127.0.0.7", 0);
  int sent = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string d = encodeBeacon({"id-" + std::to_string(i), "SPOOF-" + std::to_string(i), "2.1.5"});
    if ((*from)->sendTo(std::as_bytes(std::span(d.data(), d.size())), "127.0.0.2", port).ok()) ++sent;
    if (i % 200 == 0) std::this_thread::sleep_for(1ms);  // what the receive buffer takes
  }
  std::this_thread::sleep_for(500ms);
  size_t table;
  {
    base::MutexLock lk(a.app->mu);
    table = a.app->pcs.heardCount();
  }
  // The dashboard polls "/api/state" while a hook takes the App lock as often as it can.
  http::Api api(*a.app, http::ApiServices{});
  std::atomic<bool> stop{false};
  std::atomic<int64_t> worstWaitUs{0};
  std::thread hook([&] {
    while (!stop) {
      auto t0 = Clock::now();
      { base::MutexLock lk(a.app->mu); }
      int64_t us = duration_cast<microseconds>(Clock::now() - t0).count();
      if (us > worstWaitUs) worstWaitUs = us;
      std::this_thread::sleep_for(200us);
    }
  });
  std::vector<double> ms;
  size_t discoveredShown = 0;
  for (int i = 0; i < 50; ++i) {
    auto t0 = Clock::now();
    auto s = api.state();
    std::string body = s.dump();
    ms.push_back(duration<double, std::milli>(Clock::now() - t0).count());
    discoveredShown = s["discovered"].size();
  }
  stop = true;
  hook.join();
  std::sort(ms.begin(), ms.end());
  std::printf("spoofed beacons (%d sent, random names): table holds %zu (dashboard lists %zu); \"/api/state\" median "
              "%.2f ms, max %.2f ms; a hook waited at most %.2f ms for the App lock; RSS peak %.1f MiB\n",
              sent, table, discoveredShown, ms[ms.size() / 2], ms.back(), worstWaitUs.load() / 1000.0, peak.end());
  a.app->raiseQuit();  // ends the receiver at its next read
  rx->close();
  receiver.join();
}

}  // namespace

int main() {
  os::returnLargeBlocks();
  uint16_t port = freePort();
  if (!port) {
    std::printf("no free port\n");
    return 1;
  }
  std::printf("engine A on 127.0.0.2:%u, its layout PC B on 127.0.0.3; RSS at start %.1f MiB\n", port, rssMiB());
  struct Flood {
    const char* name;
    void (*run)(Node&, uint16_t);
  } floods[] = {
      {"silent", floodSilent},
      {"large", floodLargeFirstFrames},
      {"wrongkey", floodWrongKey},
      {"beacons", floodBeacons},
  };
  for (const auto& f : floods) {
    logger().reset();
    Node a("A", "127.0.0.2", port, "B", "127.0.0.3", kKey);
    logger().open(a.dir.str());
    f.run(a, port);
    logger().reset();
  }
  return 0;
}
