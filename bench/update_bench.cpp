// The update download from the loopback test release server: a 100 MiB program file fetched,
// written next to the program and hashed by the engine's installation (download, checks, swap),
// next to `curl -o` of the same file from the same server in the same run. The engine runs in a
// child process of its own so that its peak memory is its own. Prints figures; never fails on a
// time.
//
//   bench_update [--size-mib N] [--rounds N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/tempdir.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "engine/update.hpp"
#include "platform/headless/headless.hpp"
#include "update/release_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnlink;
using Clock = std::chrono::steady_clock;

struct Outcome {
  bool ok = false;
  double seconds = 0;  // the download and swap alone
  long peakKiB = 0;    // the whole process
};

// Runs `fn` in a child process; its result travels back through a pipe, its peak memory from wait4.
template <class Fn>
Outcome inChild(Fn fn) {
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    double s = fn();
    ssize_t w = write(p[1], &s, sizeof s);
    _exit(w == sizeof s && s >= 0 ? 0 : 1);
  }
  close(p[1]);
  double s = -1;
  ssize_t got = read(p[0], &s, sizeof s);
  close(p[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Outcome o;
  o.ok = got == sizeof s && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  o.seconds = s;
  o.peakKiB = ru.ru_maxrss;
  return o;
}

// The engine's installation of the published release into a program file in `dir`.
double engineInstall(const tarnlink::testing::ReleaseServer& srv, const fs::path& dir, bool download) {
  fs::create_directories(dir / "bin");
  fs::path program = dir / "bin" / "Tarnlink.exe";
  std::ofstream(program) << "the running program";
  platform::headless::HeadlessPlatform plat;
  config::Config c = config::defaultConfig();
  c.UpdateURL = srv.manifestURL();
  c.AutoUpdate = false;
  auto app = engine::newApp(c, plat.platform, dir.string());
  engine::UpdateEnv env;
  env.launch = [](const std::string&, const std::vector<std::string>&, bool) { return Error(); };
  env.programPath = program.string();
  env.publicKey = srv.publicKey();
  env.files = &plat.files;
  env.installed = [] { return false; };
  auto up = std::make_shared<engine::Updater>(*app, env);
  up->checkUpdate(true);
  double s = 0;
  if (download) {
    auto t0 = Clock::now();
    Error e = up->installUpdate();
    s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (e.failed()) {
      std::fprintf(stderr, "engine: %s\n", e.text().c_str());
      s = -1;
    }
  }
  app->quit.raise();
  app->tasks.stop();
  return s;
}

// The engine's HTTP client alone: the same streamed GET, its pieces dropped.
double clientOnly(const std::string& url) {
  platform::HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::milliseconds(0);
  req.stallTimeout = std::chrono::seconds(60);
  uint64_t n = 0;
  req.onHead = [](const platform::HttpResponse& h) { return h.status == 200; };
  req.onData = [&](std::string_view d) {
    n += d.size();
    return true;
  };
  auto t0 = Clock::now();
  auto res = platform::httpRequest(req);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return res ? s : -1;
}

double curlDownload(const std::string& url, const fs::path& out) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-s", "-f", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  long sizeMiB = 100, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--size-mib")) sizeMiB = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atol(argv[i + 1]);
  }
  testkit::TempDir root("tl-bench-release"), work("tl-bench-update");
  tarnlink::testing::ReleaseServer srv(root.str());
  if (!srv.ok()) {
    std::fprintf(stderr, "bench_update: the release server did not start\n");
    return 1;
  }
  {
    std::ofstream f(root.path() / "files" / "Tarnlink.exe", std::ios::binary);
    std::vector<char> block(1 << 20);
    uint32_t x = 12345;
    for (long m = 0; m < sizeMiB; ++m) {
      for (auto& b : block) b = char((x = x * 1103515245u + 12345u) >> 24);
      f.write(block.data(), std::streamsize(block.size()));
    }
  }
  auto published = srv.publish("2.1.6", "Tarnlink.exe");
  if (published.contains("error")) {
    std::fprintf(stderr, "bench_update: publishing failed: %s\n", published.dump().c_str());
    return 1;
  }
  const double mb = double(sizeMiB) * 1048576.0 / 1e6;
  const std::string url = srv.url("/files/Tarnlink.exe");

  Outcome idle = inChild([&] { return engineInstall(srv, work.path() / "idle", false); });
  std::printf("update download, %ld MiB over loopback from the test release server, %ld rounds\n", sizeMiB, rounds);
  std::printf("  engine without a download (check only): peak memory %.1f MiB\n", idle.peakKiB / 1024.0);
  double bestEngine = 1e300, bestCurl = 1e300;
  long peak = 0;
  for (long r = 0; r < rounds; ++r) {
    fs::remove_all(work.path() / "run");
    Outcome e = inChild([&] { return engineInstall(srv, work.path() / "run", true); });
    Outcome h = inChild([&] { return clientOnly(url); });
    double cs = curlDownload(url, work.path() / "curl.bin");
    fs::remove(work.path() / "curl.bin");
    if (!e.ok || cs < 0) {
      std::fprintf(stderr, "bench_update: round %ld failed (engine %s, curl %s)\n", r + 1, e.ok ? "ok" : "failed",
                   cs < 0 ? "failed" : "ok");
      return 1;
    }
    std::printf(
        "  round %ld: engine %.0f MB/s (%.2f s, peak memory %.1f MiB), its HTTP client alone %.0f MB/s, "
        "curl -o %.0f MB/s (%.2f s)\n",
        r + 1, mb / e.seconds, e.seconds, e.peakKiB / 1024.0, h.ok ? mb / h.seconds : 0.0, mb / cs, cs);
    bestEngine = std::min(bestEngine, e.seconds);
    bestCurl = std::min(bestCurl, cs);
    peak = std::max(peak, e.peakKiB);
  }
  std::printf("  best: engine %.0f MB/s, curl -o %.0f MB/s: engine at %.0f %% of curl; engine peak memory %.1f MiB\n",
              mb / bestEngine, mb / bestCurl, 100.0 * bestCurl / bestEngine, peak / 1024.0);
  return 0;
}
