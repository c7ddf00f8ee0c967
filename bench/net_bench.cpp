// Input latency through the whole stack on loopback: a synthetic hook move on engine A (which
// controls B) until B's platform is asked to inject it, over the real sockets, secure session,
// direct write or sender task, and reader. Runs one event at a time (the next one only once the
// last has arrived), then paced at 100, 1,000 and 10,000 events per second, then as fast as A can
// produce events, and prints for each the median, 99th percentile and maximum latency, the
// messages that were actually injected after collapsing and in how many injection calls, the CPU
// time the two engines spent per event, and the hook's own cost: the time spent inside A's hook
// for each move (median, 99th percentile, maximum) and its heap allocations per event.
// Figures only: nothing here passes or fails.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "common/wait.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "engine/peers.hpp"
#include "net/net.hpp"
#include "platform/headless/headless.hpp"

using namespace tarnlink;
using namespace tarnlink::engine;
using namespace std::chrono;
namespace hl = platform::headless;

// Heap allocations made by the calling thread (operator new is replaced below).
thread_local uint64_t tAllocations = 0;

namespace {

using Clock = steady_clock;

// B's input: records when each absolute move arrives instead of keeping the records.
class TimedInput : public hl::HeadlessInput {
 public:
  explicit TimedInput(hl::HeadlessDisplay& d) : hl::HeadlessInput(d) {
    at_.resize(kMax);
    dx_.resize(kMax);
    dy_.resize(kMax);
  }
  void sendInput(const platform::InputRecord& r) override { sendInputs(std::span(&r, 1)); }
  void sendInputs(std::span<const platform::InputRecord> recs) override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    for (const auto& r : recs) {
      if (r.kind != platform::InputRecord::Kind::Mouse || !(r.flags & 0x8000)) continue;
      size_t n = count_.load(std::memory_order_relaxed);
      if (n >= kMax) return;
      at_[n] = Clock::now();
      dx_[n] = r.dx;
      dy_[n] = r.dy;
      count_.store(n + 1, std::memory_order_release);
    }
  }
  size_t calls() const { return calls_.load(std::memory_order_relaxed); }
  size_t count() const { return count_.load(std::memory_order_acquire); }
  void reset() {
    count_.store(0, std::memory_order_release);
    calls_.store(0, std::memory_order_relaxed);
  }
  Clock::time_point at(size_t i) const { return at_[i]; }
  int32_t dx(size_t i) const { return dx_[i]; }
  int32_t dy(size_t i) const { return dy_[i]; }

 private:
  static constexpr size_t kMax = 4'000'000;
  std::vector<Clock::time_point> at_;
  std::vector<int32_t> dx_, dy_;
  std::atomic<size_t> count_{0};
  std::atomic<size_t> calls_{0};
};

struct Engine {
  Engine(const std::string& name, const std::string& ip, uint16_t port, const std::string& other,
         const std::string& otherIP)
      : input(plat.display) {
    dir = std::filesystem::temp_directory_path() / ("tl-bench-" + name + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    config::Config c;
    c.ID = "id-" + name;
    c.MachineName = name;
    c.SecurityKey = "BNCH-MARK-KEYS-2345";
    c.Port = port;
    c.Layout = name < other ? std::vector<std::string>{name, other} : std::vector<std::string>{other, name};
    c.Positions = {{c.Layout[0], {0, 0}}, {c.Layout[1], {1, 0}}};
    c.Addresses = {{other, otherIP}};
    c.ClipboardSync = false;
    c.HideCursor = false;
    platform::Platform p = plat.platform;
    p.input = &input;
    app = newApp(c, p, dir.string());
    // The lock check does not look into constructors: take the lock as everywhere else.
    {
      geom::Desk desk = app->enumMonitors();
      base::MutexLock lk(app->mu);
      app->localDesk = std::move(desk);
    }
    auto ln = net::listen(ip, port);
    if (!ln) {
      std::fprintf(stderr, "listen %s: %s\n", ip.c_str(), ln.error().text().c_str());
      std::exit(1);
    }
    pn = startPeerNetwork(*app, std::move(*ln));
    startDialLoop(pn);
  }
  ~Engine() {
    app->raiseQuit();
    app->tasks.stop();
    app.reset();
    std::filesystem::remove_all(dir);
  }
  hl::HeadlessPlatform plat;
  TimedInput input;
  std::filesystem::path dir;
  std::unique_ptr<App> app;
  std::shared_ptr<PeerNetwork> pn;
};

double cpuSeconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec ts;
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
// This thread plays A's hook thread: it also paces the events and waits for the last one, which is
// the benchmark's own work and not the engines'.
double driverSeconds() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

// The path of the virtual cursor on B, one pixel per event so that consecutive positions differ
// and none repeats: from the entry point right to x = 100, up or down to y = 100, then row by row
// (left to right, right to left) over x 100..1799, y 100..999.
std::vector<std::pair<int32_t, int32_t>> cursorPath(int32_t ex, int32_t ey, size_t n) {
  std::vector<std::pair<int32_t, int32_t>> p;
  p.reserve(n);
  int32_t x = ex, y = ey;
  while (p.size() < n && x < 100) p.emplace_back(++x, y);
  while (p.size() < n && y != 100) p.emplace_back(x, y += (y < 100 ? 1 : -1));
  for (size_t c = 0; p.size() < n; ++c) {
    size_t row = (c / 1700) % 900, col = c % 1700;
    int32_t nx = 100 + int32_t(row % 2 == 0 ? col : 1699 - col), ny = 100 + int32_t(row);
    if (nx == x && ny == y) continue;
    p.emplace_back(x = nx, y = ny);
  }
  return p;
}

struct Run {
  const char* name;
  double rate;  // events per second; 0 = as fast as A produces them; kOneAtATime = after the last arrived
  double seconds;
};
constexpr double kOneAtATime = -1;

void runOnce(Engine& a, Engine& b, const Run& run) {
  // Fresh focus: enter B from A's right edge.
  Point park;
  int32_t entry, entryY;
  {
    base::MutexLock lk(a.app->mu);
    if (!a.app->control.focus.empty()) {
      a.app->leaveRemote();
      a.app->returnLocal(geom::Dir::None, 0.5);
    }
    a.app->enterRemote("B", geom::Dir::Right, 0.5);
    park = a.app->control.park;
    entry = a.app->control.vx;
    entryY = a.app->control.vy;
  }
  std::this_thread::sleep_for(200ms);
  b.input.reset();

  // dx, dy of an injected move -> x, y on B's desk.
  std::unordered_map<int32_t, int32_t> xOfDx, yOfDy;
  platform::ScreenMetrics m = b.plat.display.metrics();
  for (int32_t x = 0; x < m.width; ++x) xOfDx[moveRecord(x, 0, m)->dx] = x;
  for (int32_t y = 0; y < m.height; ++y) yOfDy[moveRecord(0, y, m)->dy] = y;
  auto pack = [](int32_t x, int32_t y) { return uint32_t(x) << 16 | uint32_t(y); };

  const bool oneAtATime = run.rate == kOneAtATime;
  const size_t maxEvents = run.rate > 0 ? size_t(run.rate * run.seconds) + 16 : oneAtATime ? 200'000 : 1'500'000;
  const auto path = cursorPath(entry, entryY, maxEvents);
  std::vector<Clock::time_point> sent;
  sent.reserve(maxEvents);
  std::vector<float> hookUs;
  hookUs.reserve(maxEvents);
  int32_t lx = entry, ly = entryY;
  const double cpu0 = cpuSeconds();
  const double drv0 = driverSeconds();
  uint64_t hookAllocations = 0;
  const auto t0 = Clock::now();
  const auto end = t0 + duration_cast<Clock::duration>(duration<double>(run.seconds));
  for (size_t i = 0; i < path.size(); ++i) {
    Clock::time_point due =
        run.rate > 0 ? t0 + duration_cast<Clock::duration>(duration<double>(double(i) / run.rate)) : Clock::now();
    if (due >= end) break;
    if (run.rate > 0) std::this_thread::sleep_until(due);
    auto [x, y] = path[i];
    int32_t dx = x - lx, dy = y - ly;
    lx = x;
    ly = y;
    const size_t before = b.input.count();
    const auto t = Clock::now();
    sent.push_back(t);
    const uint64_t allocs = tAllocations;
    a.plat.input.feedMouse(kWmMouseMove, {park.X + dx, park.Y + dy, 0, 0});
    hookAllocations += tAllocations - allocs;
    hookUs.push_back(float(duration<double, std::micro>(Clock::now() - t).count()));
    if (oneAtATime) {
      // Wait for B to inject it (polling, so that the engines' own threads go idle in between).
      auto giveUp = Clock::now() + 1s;
      while (b.input.count() == before && Clock::now() < giveUp) std::this_thread::sleep_for(20us);
      if (b.input.count() == before) {
        std::printf("  event %zu did not arrive within 1 s; stopping this run\n", i);
        break;
      }
    }
  }
  const double produced = duration<double>(Clock::now() - t0).count();
  // Wait for the last position to arrive.
  auto at = [&](size_t r) -> std::optional<uint32_t> {
    auto ix = xOfDx.find(b.input.dx(r));
    auto iy = yOfDy.find(b.input.dy(r));
    if (ix == xOfDx.end() || iy == yOfDy.end()) return std::nullopt;
    return pack(ix->second, iy->second);
  };
  const uint32_t final = pack(lx, ly);
  auto waitEnd = Clock::now() + 10s;
  while (Clock::now() < waitEnd) {
    size_t n = b.input.count();
    if (n > 0 && at(n - 1) == final) break;
    std::this_thread::sleep_for(1ms);
  }
  const double cpu = cpuSeconds() - cpu0;
  const double driver = driverSeconds() - drv0;
  const double wall = duration<double>(Clock::now() - t0).count();

  // Each injected position belongs to the event that produced it (positions do not repeat).
  std::unordered_map<uint32_t, size_t> indexOf;
  indexOf.reserve(sent.size());
  for (size_t i = 0; i < sent.size(); ++i) indexOf[pack(path[i].first, path[i].second)] = i;
  std::vector<double> lat;
  size_t received = b.input.count();
  lat.reserve(received);
  for (size_t r = 0; r < received; ++r) {
    auto p = at(r);
    if (!p) continue;
    auto it = indexOf.find(*p);
    if (it == indexOf.end()) continue;
    lat.push_back(duration<double, std::micro>(b.input.at(r) - sent[it->second]).count());
  }
  std::sort(lat.begin(), lat.end());
  std::sort(hookUs.begin(), hookUs.end());
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * double(lat.size())))]; };
  auto hookPct = [&](double p) {
    return hookUs.empty() ? 0.0 : double(hookUs[std::min(hookUs.size() - 1, size_t(p * double(hookUs.size())))]);
  };
  std::printf("%s\n", run.name);
  std::printf("  events produced on A:        %zu in %.2f s (%.0f per second)\n", sent.size(), produced,
              double(sent.size()) / produced);
  std::printf("  moves injected on B:         %zu (%.1f %% of the events) in %zu injection calls\n", received,
              sent.empty() ? 0.0 : 100.0 * double(received) / double(sent.size()), b.input.calls());
  std::printf("  latency hook -> injection:   median %.1f us, 99th percentile %.1f us, maximum %.1f us (%zu matched)\n",
              pct(0.5), pct(0.99), lat.empty() ? 0.0 : lat.back(), lat.size());
  std::printf("  CPU time of both engines:    %.2f us per event (%.3f s CPU over %.2f s)\n",
              sent.empty() ? 0.0 : cpu / double(sent.size()) * 1e6, cpu, wall);
  // The driver thread's time is the hook (with the direct write it usually makes), pacing and
  // waiting.
  std::printf("  ... of which the driver thread (pacing, waiting, hook): %.2f us per event; other threads %.2f us\n",
              sent.empty() ? 0.0 : driver / double(sent.size()) * 1e6,
              sent.empty() ? 0.0 : (cpu - driver) / double(sent.size()) * 1e6);
  std::printf("  time inside A's hook:        median %.1f us, 99th percentile %.1f us, maximum %.1f us; "
              "%.2f heap allocations per event\n",
              hookPct(0.5), hookPct(0.99), hookUs.empty() ? 0.0 : double(hookUs.back()),
              sent.empty() ? 0.0 : double(hookAllocations) / double(sent.size()));
}

}  // namespace

void* operator new(size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

int main() {
  uint16_t port = 0;
  for (int tries = 0; tries < 50 && port == 0; ++tries) {
    auto l = net::listen("127.0.0.2", 0);
    if (!l) continue;
    uint16_t p = (*l)->addr().port;
    (*l)->close();
    auto l2 = net::listen("127.0.0.3", p);
    if (l2) port = p;
  }
  if (port == 0) {
    std::fprintf(stderr, "no free port\n");
    return 1;
  }
  Engine a("A", "127.0.0.2", port, "B", "127.0.0.3");
  Engine b("B", "127.0.0.3", port, "A", "127.0.0.2");
  if (!a.plat.input.installHooks(*a.app)) return 1;
  auto connected = [&] {
    base::MutexLock la(a.app->mu);
    base::MutexLock lb(b.app->mu);
    return a.app->pcs.connected("B") && b.app->pcs.connected("A");
  };
  if (!testkit::waitUntil(connected, 20s)) {
    std::fprintf(stderr, "the engines did not connect\n");
    return 1;
  }
  std::printf("input latency on loopback, A (127.0.0.2) controls B (127.0.0.3), %u hardware threads\n",
              std::thread::hardware_concurrency());
  const char* quick = std::getenv("TL_BENCH_QUICK");
  double secs = quick ? 2 : 10;
  {
    const double c0 = cpuSeconds();
    std::this_thread::sleep_for(2s);
    std::printf("idle (connected, no input): %.2f ms CPU per second for both engines\n", (cpuSeconds() - c0) / 2 * 1e3);
  }
  runOnce(a, b, {"one event at a time (the next once the last has arrived)", kOneAtATime, secs});
  runOnce(a, b, {"100 events per second", 100, secs});
  runOnce(a, b, {"1,000 events per second", 1000, secs});
  runOnce(a, b, {"10,000 events per second", 10000, secs});
  if (!std::getenv("TL_BENCH_PACED_ONLY")) runOnce(a, b, {"as fast as A produces them", 0, quick ? 1.0 : 3.0});
  return 0;
}
