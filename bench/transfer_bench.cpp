// File transfer between two engines on loopback, each engine in a process of its own so that its
// CPU time and peak memory are its own: one 1 GiB file, then a tree of 10,000 small files, next to
// a plain TCP copy of the same 1 GiB (read, send, write, no encryption) in the same run. The copy
// and the engines take turns for a few rounds, each run after a sync and the two swapping places
// every round, so that a busy machine or the disk's write-back weighs on both alike; the medians
// and the ratio of the rates follow, with the rate at which this machine seals and opens 1 MiB
// frames on one core, the ceiling of a stage that does either. Prints figures; never fails on a
// time.
//
//   bench_transfer [--size-mib N] [--files N] [--rounds N] [--dir PATH]
//   (--dir: where the files go, by default the temporary folder; a tmpfs leaves the disk out)
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

namespace {

using namespace tarnlink;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What a child process reports: its CPU seconds, its peak resident memory and a note.
struct Report {
  double cpu = 0;
  long peakKiB = 0;
  char note[200] = {};
};

long peakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs `body` in a child process; `out` receives its Report. `ready`, when given, is a pipe the
// child writes its listening port to.
pid_t child(int out, const std::function<std::string(int ready)>& body, int ready = -1) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  double cpu0 = cpuSeconds();
  std::string note = body(ready);
  Report r;
  r.cpu = cpuSeconds() - cpu0;
  r.peakKiB = peakKiB();
  std::snprintf(r.note, sizeof r.note, "%s", note.c_str());
  (void)!write(out, &r, sizeof r);
  _exit(0);
}

Report readReport(int fd) {
  Report r;
  if (read(fd, &r, sizeof r) != sizeof r) std::snprintf(r.note, sizeof r.note, "no report");
  return r;
}

config::Config benchConfig(const std::string& name, int port) {
  config::Config c;
  c.ID = "id-" + name;
  c.MachineName = name;
  c.SecurityKey = "BENC-HMAR-KKEY-0000";
  c.Layout.clear();
  c.ClipboardSync = false;
  if (port) c.Port = port;
  return c;
}

// The receiving engine: serves one file stream, as its connection layer would.
std::string receiverEngine(int ready, const std::string& downloads, const std::string& data) {
  platform::headless::HeadlessPlatform plat;
  plat.files.setDownloads(downloads);
  auto app = engine::newApp(benchConfig("BETA", 0), plat.platform, data);
  {
    base::MutexLock lk(app->mu);
    app->control.gameLock = true;
  }
  auto ln = net::listen("127.0.0.1", 0);
  if (!ln) return "listen: " + ln.error().text();
  uint16_t port = (*ln)->addr().port;
  (void)!write(ready, &port, sizeof port);
  auto c = (*ln)->accept();
  if (!c) return "accept: " + c.error().text();
  std::shared_ptr<net::Conn> conn = std::move(*c);
  auto reader = std::make_shared<BufferedStream>(conn);
  if (!reader->peek(4)) return "no opening";
  reader->discard(4);
  auto s = proto::ServerHandshake(conn, reader, app->masterKey());
  if (!s) return "handshake: " + s.error().text();
  std::shared_ptr<proto::Session> sess = std::move(*s);
  (void)sess->Send(proto::buildHello({"id-BETA", "BETA", "2.1.5", {}}));
  auto first = sess->Recv();
  if (!first) return "first message: " + first.error().text();
  std::vector<std::byte> msg(first->begin(), first->end());
  engine::receiveFiles(*app, *sess, *conn, msg);
  conn->close();
  auto v = app->transfers.transferViews();
  return v.empty() ? "no record" : v.front().State + (v.front().Error.empty() ? "" : ": " + v.front().Error);
}

std::string senderEngine(int port, const std::string& path, const std::string& data) {
  platform::headless::HeadlessPlatform plat;
  auto app = engine::newApp(benchConfig("ALPHA", port), plat.platform, data);
  auto peer = std::make_shared<engine::Peer>("BETA");
  peer->Addr = "127.0.0.1:1";
  {
    base::MutexLock lk(app->mu);
    app->pcs.setPeer("BETA", peer);
  }
  Error e = engine::sendFiles(*app, "BETA", {path});
  return e.failed() ? e.text() : "done";
}

std::string rawReceiver(int ready, const std::string& target) {
  auto ln = net::listen("127.0.0.1", 0);
  if (!ln) return ln.error().text();
  uint16_t port = (*ln)->addr().port;
  (void)!write(ready, &port, sizeof port);
  auto c = (*ln)->accept();
  if (!c) return c.error().text();
  std::FILE* f = std::fopen(target.c_str(), "wb");
  if (!f) return "open failed";
  std::vector<std::byte> buf(1 << 20);
  for (;;) {
    auto n = (*c)->read(buf);
    if (!n) break;
    std::fwrite(buf.data(), 1, *n, f);
  }
  std::fclose(f);
  return "done";
}

std::string rawSender(int port, const std::string& path) {
  auto c = net::dial("127.0.0.1", uint16_t(port), std::chrono::seconds(5));
  if (!c) return c.error().text();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "open failed";
  std::vector<std::byte> buf(1 << 20);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    if ((*c)->write(std::span(buf.data(), n)).failed()) break;
  }
  std::fclose(f);
  (*c)->close();
  return "done";
}

struct Run {
  double seconds = 0;
  Report sender, receiver;
};

// Starts the receiver, then the sender once the receiver listens; the time runs from the
// sender's start until both have ended (the receiver has written everything).
Run pair(const std::function<std::string(int ready)>& receiver, const std::function<std::string(int port)>& sender) {
  int rp[2], sp[2], ready[2];
  if (pipe(rp) || pipe(sp) || pipe(ready)) std::abort();
  pid_t r = child(rp[1], receiver, ready[1]);
  uint16_t port = 0;
  if (read(ready[0], &port, sizeof port) != sizeof port) std::abort();
  auto t0 = Clock::now();
  pid_t s = child(sp[1], [&](int) { return sender(port); });
  Run run;
  run.sender = readReport(sp[0]);
  run.receiver = readReport(rp[0]);
  waitpid(s, nullptr, 0);
  waitpid(r, nullptr, 0);
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int fd : {rp[0], rp[1], sp[0], sp[1], ready[0], ready[1]}) close(fd);
  return run;
}

void writeFile(const fs::path& p, size_t size, unsigned seed) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  std::vector<uint32_t> block(1 << 18);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t done = 0; done < size;) {
    for (auto& v : block) v = x = x * 1664525u + 1013904223u;
    size_t n = std::min(size - done, block.size() * 4);
    std::fwrite(block.data(), 1, n, f);
    done += n;
  }
  std::fclose(f);
}

void printRun(const char* what, const Run& r, double bytes, double files) {
  std::printf("%-22s %8.2f s %9.1f MB/s", what, r.seconds, bytes / 1e6 / r.seconds);
  if (files > 0) std::printf(" %8.0f files/s", files / r.seconds);
  std::printf("\n  sender:   cpu %6.2f s  peak %7.1f MiB  %s\n", r.sender.cpu, r.sender.peakKiB / 1024.0, r.sender.note);
  std::printf("  receiver: cpu %6.2f s  peak %7.1f MiB  %s\n", r.receiver.cpu, r.receiver.peakKiB / 1024.0,
              r.receiver.note);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Seals, then opens, `bytes` in 1 MiB frames with one cipher handle each way, as a session does;
// returns both rates in MB/s.
std::pair<double, double> cipherRates(size_t bytes) {
  proto::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = std::byte(i * 7 + 1);
  proto::Aead seal = proto::newAEAD(key), open = proto::newAEAD(key);
  std::vector<std::byte> buf(1 << 20, std::byte{0x5a});
  std::array<std::byte, proto::kTagSize> tag{};
  const size_t frames = std::max<size_t>(1, bytes / buf.size());
  auto t0 = Clock::now();
  for (size_t i = 0; i < frames; ++i) seal.seal(i, buf, tag);
  double sealS = std::chrono::duration<double>(Clock::now() - t0).count();
  // Opening needs the tags of the frames as sealed: one frame sealed and opened in turn, the
  // sealing timed apart and taken off.
  double openS = 0;
  for (size_t i = 0; i < frames; ++i) {
    seal.seal(i, buf, tag);
    auto t1 = Clock::now();
    if (!open.open(i, buf, tag)) std::abort();
    openS += std::chrono::duration<double>(Clock::now() - t1).count();
  }
  const double mb = double(frames * buf.size()) / 1e6;
  return {mb / sealS, mb / openS};
}

}  // namespace

int main(int argc, char** argv) {
  size_t sizeMiB = 1024, smallFiles = 10000, rounds = 3;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--size-mib") sizeMiB = std::stoul(argv[i + 1]);
    if (std::string(argv[i]) == "--files") smallFiles = std::stoul(argv[i + 1]);
    if (std::string(argv[i]) == "--rounds") rounds = std::max<size_t>(1, std::stoul(argv[i + 1]));
    if (std::string(argv[i]) == "--dir") dir = argv[i + 1];
  }
  const size_t size = sizeMiB << 20;
  fs::path root = dir / ("tl-transfer-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  struct statvfs sv {};
  if (statvfs(root.c_str(), &sv) == 0 && double(sv.f_bavail) * sv.f_frsize < 2.2 * double(size) + (256 << 20)) {
    std::printf("not enough free disk space in %s for %zu MiB\n", root.c_str(), sizeMiB);
    fs::remove_all(root);
    return 0;
  }
  fs::create_directories(root / "src");
  fs::create_directories(root / "data-a");
  fs::create_directories(root / "data-b");
  const fs::path big = root / "src" / "big.bin";
  writeFile(big, size, 1);
  std::printf("transfer bench: %zu MiB file, %zu small files, loopback, one process per engine, %zu rounds, in %s\n",
              sizeMiB, smallFiles, rounds, dir.c_str());
  auto [sealRate, openRate] = cipherRates(size);
  std::printf("AES-256-GCM on one core, 1 MiB frames: sealing %.1f MB/s, opening %.1f MB/s\n", sealRate, openRate);

  // The plain TCP copy and the engines in turns, each writing to the same disk.
  const fs::path rawOut = root / "raw.bin";
  const fs::path downloads = root / "downloads";
  std::vector<double> rawRates, engineRates, ratios;
  long senderPeak = 0, receiverPeak = 0, rawPeak = 0;
  // Each run starts with nothing left to write back from the one before (the disk's write-back
  // would otherwise slow whichever comes second), and the two swap places every round.
  auto rawRun = [&] {
    ::sync();
    Run raw = pair([&](int ready) { return rawReceiver(ready, rawOut.string()); },
                   [&](int port) { return rawSender(port, big.string()); });
    fs::remove(rawOut);
    return raw;
  };
  auto engineRun = [&] {
    ::sync();
    Run one = pair([&](int ready) { return receiverEngine(ready, downloads.string(), (root / "data-b").string()); },
                   [&](int port) { return senderEngine(port, big.string(), (root / "data-a").string()); });
    fs::remove_all(downloads);
    return one;
  };
  for (size_t r = 0; r < rounds; ++r) {
    std::printf("round %zu\n", r + 1);
    Run raw, one;
    if (r % 2 == 0) {
      raw = rawRun();
      one = engineRun();
    } else {
      one = engineRun();
      raw = rawRun();
    }
    printRun("raw TCP copy", raw, double(size), 0);
    printRun("engines, one file", one, double(size), 0);
    rawRates.push_back(double(size) / 1e6 / raw.seconds);
    engineRates.push_back(double(size) / 1e6 / one.seconds);
    ratios.push_back(raw.seconds / one.seconds);
    rawPeak = std::max({rawPeak, raw.sender.peakKiB, raw.receiver.peakKiB});
    senderPeak = std::max(senderPeak, one.sender.peakKiB);
    receiverPeak = std::max(receiverPeak, one.receiver.peakKiB);
  }
  std::printf("one file, median of %zu rounds: raw TCP copy %.1f MB/s, engines %.1f MB/s, engines / raw %.0f %% "
              "(rounds:", rounds, median(rawRates), median(engineRates), 100.0 * median(ratios));
  for (double q : ratios) std::printf(" %.0f", 100.0 * q);
  std::printf(")\n  peak RSS of any round: sender %.1f MiB, receiver %.1f MiB (raw copy %.1f MiB)\n",
              senderPeak / 1024.0, receiverPeak / 1024.0, rawPeak / 1024.0);
  fs::remove(big);

  // 100 folders of small files of 1 to 8 KiB.
  const fs::path tree = root / "src" / "Tree";
  double treeBytes = 0;
  for (size_t i = 0; i < smallFiles; ++i) {
    fs::path d = tree / ("d" + std::to_string(i % 100));
    if (i < 100) fs::create_directories(d);
    size_t n = 1024 + (i * 7919) % 7169;
    writeFile(d / ("f" + std::to_string(i) + ".dat"), n, unsigned(i));
    treeBytes += double(n);
  }
  ::sync();
  Run many = pair([&](int ready) { return receiverEngine(ready, downloads.string(), (root / "data-b").string()); },
                  [&](int port) { return senderEngine(port, tree.string(), (root / "data-a").string()); });
  printRun("engines, small files", many, treeBytes, double(smallFiles));

  fs::remove_all(root);
  return 0;
}
