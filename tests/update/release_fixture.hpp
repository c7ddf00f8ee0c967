// The pieces the update tests share: the test release server (tests/update/release_server.py) as a
// child process, and a clock that the test moves by hand.
#pragma once

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/wait.hpp"
#include "engine/update.hpp"
#include "platform/httpclient.hpp"

extern char** environ;

namespace tarnlink::testing {

using namespace std::chrono_literals;
using nlohmann::json;

// The release server in a child process, serving `root`.
class ReleaseServer {
 public:
  explicit ReleaseServer(const std::string& root) {
    // The server's standard input is a pipe that only this process holds: it ends with us.
    int p[2], in[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    if (pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::string script = std::string(TL_SOURCE_DIR) + "/tests/update/release_server.py";
    // One signing key for every server of this test process, kept beside the temporary folders.
    static const struct KeyFile {
      std::string path = "/tmp/tl-release-key-" + std::to_string(getpid()) + ".pem";
      ~KeyFile() {
        unlink(path.c_str());
        unlink((path + ".pub").c_str());
      }
    } key;
    const char* argv[] = {"python3", script.c_str(), "--root", root.c_str(), "--key", key.path.c_str(),
                          "--exit-with-stdin", nullptr};
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    close(in[0]);
    stdin_ = in[1];
    if (rc != 0) {
      close(p[0]);
      pid_ = -1;
      return;
    }
    std::string line;
    char c;
    while (read(p[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(p[0]);
    auto j = json::parse(line, nullptr, false);
    if (j.is_object()) {
      port_ = j.value("port", 0);
      publicKey_ = j.value("publicKey", "");
      base_ = j.value("url", "");
    }
  }
  ~ReleaseServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  bool ok() const { return port_ > 0 && !publicKey_.empty(); }
  int port() const { return port_; }
  const std::string& publicKey() const { return publicKey_; }
  std::string url(const std::string& path) const { return base_ + path; }
  std::string manifestURL() const { return url("/tarnlink/latest.json"); }

  // One control call; the JSON answer (an object with "error" when it failed).
  json control(const std::string& name, const json& body = json::object()) const {
    platform::HttpRequest req;
    req.method = name == "log" ? "GET" : "POST";
    req.url = url("/_control/" + name);
    if (req.method == "POST") req.body = body.dump();
    req.timeout = 30s;
    req.maxBody = size_t{64} << 20;
    auto res = platform::httpRequest(req);
    if (!res) return json{{"error", res.error().text()}};
    auto j = json::parse(res->body, nullptr, false);
    if (res->status != 200 || !j.is_object()) return json{{"error", res->body}};
    return j;
  }
  // Signs files/<file> as `version` (more members of the publish call in `more`).
  json publish(const std::string& version, const std::string& file, json more = json::object()) const {
    more["version"] = version;
    more["file"] = file;
    return control("publish", more);
  }
  void mode(const std::string& path, json m) const {
    m["path"] = path;
    control("mode", m);
  }
  // The requests made to `path` so far.
  std::vector<json> requestsTo(const std::string& path) const {
    std::vector<json> out;
    json log = control("log");
    for (auto& r : log["requests"])
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  std::vector<json> checkins() const {
    std::vector<json> out;
    json log = control("log");
    for (auto& c : log["checkins"]) out.push_back(c);
    return out;
  }
  // Waits (up to 30 s) until `pred` holds for the server's log.
  bool waitLog(const std::function<bool(const json&)>& pred) const {
    return testkit::waitUntil([&] { return pred(control("log")); }, 30s, 20ms);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string publicKey_, base_;
};

// Time that passes only when the test says so. Every sleeper is known with its deadline, so a test
// can wait until a task has gone to sleep and see for how long.
class FakeClock : public engine::WaitClock {
 public:
  bool sleep(const engine::OneShot& quit, std::chrono::milliseconds d) override {
    std::unique_lock lk(mu_);
    auto until = now_ + d;
    auto it = sleepers_.insert(until);
    cv_.notify_all();
    bool raised = false;
    while (now_ < until) {
      // The quit signal has its own lock: look at it between short waits.
      if ((raised = quit.raised())) break;
      cv_.wait_for(lk, 20ms);
    }
    sleepers_.erase(it);
    ++woken_;
    cv_.notify_all();
    return raised;
  }
  // Waits (up to 30 s) until a task sleeps with a deadline after `after`; that deadline.
  std::chrono::milliseconds waitSleeper(std::chrono::milliseconds after = std::chrono::milliseconds(-1)) {
    std::unique_lock lk(mu_);
    std::chrono::milliseconds found{-1};
    cv_.wait_for(lk, 30s, [&] {
      for (auto d : sleepers_)
        if (d > after) {
          found = d;
          return true;
        }
      return false;
    });
    return found;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
    cv_.notify_all();
  }
  std::chrono::milliseconds now() {
    std::lock_guard lk(mu_);
    return now_;
  }
  size_t sleeping() {
    std::lock_guard lk(mu_);
    return sleepers_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::milliseconds now_{0};
  std::multiset<std::chrono::milliseconds> sleepers_;
  size_t woken_ = 0;
};

}  // namespace tarnlink::testing
