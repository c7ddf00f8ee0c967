// The cost of one hook decision while a peer has the focus: onMouse for a move, under the App
// lock, including building the message and queueing it for the peer. Prints median and 99th
// percentile; never fails on a time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "engine/app.hpp"
#include "platform/headless/headless.hpp"

namespace {

using namespace tarnlink;

void BM_OnMouseMoveRemote(benchmark::State& state) {
  platform::headless::HeadlessPlatform plat;
  config::Config cfg;
  cfg.ID = "bench";
  cfg.MachineName = "A";
  cfg.SecurityKey = "BENC-HMAR-KKEY-0000";
  cfg.Positions = {{"A", {1, 1}}, {"B", {2, 1}}};
  cfg.ClipboardSync = false;
  auto dir = std::filesystem::temp_directory_path() / "tl-engine-bench";
  std::filesystem::create_directories(dir);
  auto app = engine::newApp(cfg, plat.platform, dir.string());
  auto peer = std::make_shared<engine::Peer>("B");
  peer->Screen = proto::Screen{0, 0, 1920, 1080, {{0, 0, 1920, 1080}}};
  {
    base::MutexLock lk(app->mu);
    app->localDesk = app->enumMonitors();
    app->pcs.setPeer("B", peer);
    app->onMouseMove(1919, 540);  // the focus goes to B
  }
  const auto park = app->control.park;
  std::vector<double> ns;
  ns.reserve(1 << 20);
  int i = 0;
  for (auto _ : state) {
    // Small steps back and forth keep the virtual cursor inside B's desk.
    platform::MouseHookEvent ev{park.X + ((i & 1) ? -3 : 3), park.Y + ((i & 2) ? -2 : 2), 0, 0};
    auto t0 = std::chrono::steady_clock::now();
    bool swallowed = app->onMouse(engine::kWmMouseMove, ev);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(swallowed);
    double d = std::chrono::duration<double, std::nano>(t1 - t0).count();
    state.SetIterationTime(d / 1e9);
    ns.push_back(d);
    // The sender task's part: empty the queue before it fills (not timed).
    if ((++i & 255) == 0) peer->queue.drain();
  }
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    double med = ns[ns.size() / 2], p99 = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
    state.counters["median_us"] = med / 1000;
    state.counters["p99_us"] = p99 / 1000;
    state.counters["max_us"] = ns.back() / 1000;
    std::printf("onMouse move with a peer focused: %zu samples, median %.3f us, p99 %.3f us, max %.1f us\n",
                ns.size(), med / 1000, p99 / 1000, ns.back() / 1000);
  }
  app->raiseQuit();
}
BENCHMARK(BM_OnMouseMoveRemote)->UseManualTime()->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
