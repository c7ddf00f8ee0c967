// Two engines in one process, each on its own headless platform and Downloads folder, sending
// files over real loopback connections.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bufstream.hpp"
#include "common/files.hpp"
#include "common/tempdir.hpp"
#include "common/test_engine.hpp"
#include "common/wait.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "engine/events.hpp"
#include "engine/receive.hpp"
#include "engine/transfer.hpp"
#include "net/net.hpp"
#include "platform/headless/headless.hpp"
#include "proto/messages.hpp"
#include "proto/session.hpp"
#include "transfer/loopback.hpp"

namespace tarnlink::engine::testing {

namespace fs = std::filesystem;
namespace hl = platform::headless;
using testkit::readFile;
using testkit::waitUntil;
using testkit::writeFile;

// A fresh temporary folder, removed afterwards.
struct TempDir : testkit::TempDir {
  TempDir() : testkit::TempDir("tl-transfer") {}
};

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

// The Downloads folder of an engine, there before the engine is made.
struct DownloadsFolder {
  TempDir downloads;
};

// One engine with its own headless platform and Downloads folder.
struct Engine : DownloadsFolder, testkit::TestEngine {
  // `files` replaces the platform's own files (a fault-injecting subclass of HeadlessFiles);
  // `role` is the per-user program's or the service's agent's.
  explicit Engine(const std::string& name, int port = 0, hl::HeadlessFiles* files = nullptr, Role role = Role::User)
      : TestEngine(options(name, port, files, downloads.str(), role)) {
    this->files = files ? files : &plat.files;
    // The engine's own notification path (it takes the App lock, so a caller that still holds it
    // hangs here as it would in the program), then a note of what was shown.
    attachNotify(*app);
    app->notifier = std::make_unique<Noted>(std::move(app->notifier), *this);
  }
  // The engine's own notifier, then a note in `notes`.
  struct Noted final : Notifier {
    Noted(std::unique_ptr<Notifier> r, Engine& e) : real(std::move(r)), engine(e) {}
    void notify(const std::string& title, const std::string& text) override {
      real->notify(title, text);
      std::lock_guard lk(engine.mu);
      engine.notes.emplace_back(title, text);
    }
    std::unique_ptr<Notifier> real;
    Engine& engine;
  };
  // Ended before the note list goes: the notification path may still run until then.
  ~Engine() { stop(); }
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard lk(mu);
    return notes;
  }
  fs::path received() const { return downloads.path() / "Tarnlink"; }

  hl::HeadlessFiles* files = nullptr;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notes;

 private:
  static testkit::EngineOptions options(const std::string& name, int port, hl::HeadlessFiles* files,
                                        const std::string& downloads, Role role) {
    testkit::EngineOptions o;
    o.config = engineConfig(name, port);
    o.role = role;
    o.dataPrefix = "tl-transfer";
    o.beforeApp = [files, downloads](platform::Platform& p) {
      hl::HeadlessFiles& f = files ? *files : static_cast<hl::HeadlessFiles&>(*p.files);
      f.setDownloads(downloads);
      p.files = &f;
    };
    return o;
  }
};

// A sender pair: B receives on the port that A dials.
struct Pair {
  explicit Pair(hl::HeadlessFiles* senderFiles = nullptr, FileServer::Handler h = receiveFiles)
      : Pair(Role::User, senderFiles, std::move(h)) {}
  // Both engines in `role`.
  explicit Pair(Role role, hl::HeadlessFiles* senderFiles = nullptr, FileServer::Handler h = receiveFiles)
      : b("BETA", 0, nullptr, role), server(*b.app, std::move(h)), a("ALPHA", server.port(), senderFiles, role) {
    connectPeer(*a.app, "BETA");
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

// The newest transfer record of an engine.
inline Transfer newest(Engine& e) {
  auto v = e.app->transfers.transferViews();
  EXPECT_FALSE(v.empty());
  return v.empty() ? Transfer{} : v.front();
}

// The newest record, or an empty one while there is none yet (for waiting).
inline Transfer peekNewest(Engine& e) {
  auto v = e.app->transfers.transferViews();
  return v.empty() ? Transfer{} : v.front();
}

// The folders the receiver has shown, once there are `n` (or after 10 s, whatever there is): the
// receiver shows the folder after its reply to the sender, so a send returns before that.
inline std::vector<std::pair<std::string, std::vector<std::string>>> openedWhenThere(hl::HeadlessFiles& f, size_t n) {
  std::vector<std::pair<std::string, std::vector<std::string>>> v;
  waitUntil([&] { return (v = f.opened()).size() >= n; }, std::chrono::seconds(10), std::chrono::milliseconds(5));
  return v;
}

// Runs `fn` on a thread of its own and waits for it; a call that has not returned after a minute
// is stuck for good (a lock taken twice), and the test binary ends there with `what` rather than
// hanging.
inline void finishes(const std::string& what, const std::function<void()>& fn) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto d = std::make_shared<Done>();
  std::thread t([d, fn] {
    fn();
    std::lock_guard lk(d->mu);
    d->done = true;
    d->cv.notify_all();
  });
  std::unique_lock lk(d->mu);
  if (!d->cv.wait_for(lk, std::chrono::minutes(1), [&] { return d->done; })) {
    std::fprintf(stderr, "%s: still blocked after a minute\n", what.c_str());
    std::fflush(stderr);
    std::abort();
  }
  lk.unlock();
  t.join();
}

}  // namespace tarnlink::engine::testing
