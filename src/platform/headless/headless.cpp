#include "platform/headless/headless.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>
#include <algorithm>

#include "base/thread_annotations.hpp"
#include "platform/system_detail.hpp"

namespace tarnlink::platform::headless {

// ---- input -----------------------------------------------------------------------------------

void HeadlessInput::sendInput(const InputRecord& rec) { sendInputs(std::span(&rec, 1)); }

void HeadlessInput::sendInputs(std::span<const InputRecord> recs) {
  if (recs.empty()) return;
  ScreenMetrics m = display_.metrics();
  base::MutexLock lk(mu_);
  calls_.push(recs.size());
  for (const auto& r : recs) injectLocked(r, m);
}

void HeadlessInput::injectLocked(const InputRecord& rec, const ScreenMetrics& m) {
  injected_.push(rec);
  // An absolute move over the virtual desk lands where Windows would put it.
  if (rec.kind == InputRecord::Kind::Mouse && (rec.flags & 0x8001) == 0x8001 && m.width >= 2 && m.height >= 2) {
    auto back = [](int32_t v, int32_t origin, int32_t size) {
      double px = std::round(static_cast<double>(v) * (size - 1) / 65535.0);
      if (px < 0) px = 0;
      if (px > size - 1) px = size - 1;
      return origin + static_cast<int32_t>(px);
    };
    cx_ = back(rec.dx, m.left, m.width);
    cy_ = back(rec.dy, m.top, m.height);
  }
}

void HeadlessInput::setCursorPos(int32_t x, int32_t y) {
  base::MutexLock lk(mu_);
  cx_ = x;
  cy_ = y;
  cursorMoves_.push({x, y});
}

Result<std::function<void()>> HeadlessInput::installHooks(HookSink& sink) {
  base::MutexLock lk(mu_);
  if (!hookFailure_.empty()) return fail(hookFailure_);
  sink_ = &sink;
  return [this] {
    base::MutexLock lk2(mu_);
    sink_ = nullptr;
  };
}

bool HeadlessInput::feedMouse(uint32_t message, const MouseHookEvent& ev) {
  HookSink* sink;
  {
    base::MutexLock lk(mu_);
    sink = sink_;
  }
  return dispatchMouseHook(sink, message, ev);
}

bool HeadlessInput::feedKey(const KeyHookEvent& ev) {
  HookSink* sink;
  {
    base::MutexLock lk(mu_);
    sink = sink_;
  }
  return dispatchKeyHook(sink, ev);
}

std::pair<int32_t, int32_t> HeadlessInput::cursor() const {
  base::MutexLock lk(mu_);
  return {cx_, cy_};
}
std::vector<InputRecord> HeadlessInput::injected() const {
  base::MutexLock lk(mu_);
  return injected_.all();
}
uint64_t HeadlessInput::injectedTotal() const {
  base::MutexLock lk(mu_);
  return injected_.total();
}
void HeadlessInput::clearInjected() {
  base::MutexLock lk(mu_);
  injected_.clear();
  calls_.clear();
}
std::vector<size_t> HeadlessInput::injectCalls() const {
  base::MutexLock lk(mu_);
  return calls_.all();
}
std::vector<std::pair<int32_t, int32_t>> HeadlessInput::cursorMoves() const {
  base::MutexLock lk(mu_);
  return cursorMoves_.all();
}
bool HeadlessInput::hooksInstalled() const {
  base::MutexLock lk(mu_);
  return sink_ != nullptr;
}
void HeadlessInput::failHooks(std::string text) {
  base::MutexLock lk(mu_);
  hookFailure_ = std::move(text);
}

// ---- system cursors --------------------------------------------------------------------------

SystemCursors::Handle HeadlessCursors::copyCursor(uint32_t id) {
  base::MutexLock lk(mu_);
  calls_.push("copy " + std::to_string(id));
  return next_++;
}

SystemCursors::Handle HeadlessCursors::createBlankCursor() {
  base::MutexLock lk(mu_);
  calls_.push("blank");
  blanks_.push_back(next_);
  return next_++;
}

bool HeadlessCursors::setSystemCursor(Handle handle, uint32_t id) {
  base::MutexLock lk(mu_);
  // The system owns a cursor handed to it (and destroys it when replaced): a blank handle is
  // used up here, so the list of blank handles stays as short as the ones not yet set.
  auto blankIt = std::find(blanks_.begin(), blanks_.end(), handle);
  bool isBlank = blankIt != blanks_.end();
  if (isBlank) blanks_.erase(blankIt);
  calls_.push("set " + std::to_string(id) + (isBlank ? " blank" : " copy"));
  auto it = std::find(blankIds_.begin(), blankIds_.end(), id);
  if (isBlank && it == blankIds_.end()) blankIds_.push_back(id);
  if (!isBlank && it != blankIds_.end()) blankIds_.erase(it);
  return true;
}

bool HeadlessCursors::reloadCursorScheme() {
  base::MutexLock lk(mu_);
  calls_.push("reload");
  blankIds_.clear();
  return true;
}

std::vector<std::string> HeadlessCursors::calls() const {
  base::MutexLock lk(mu_);
  return calls_.all();
}
void HeadlessCursors::clearCalls() {
  base::MutexLock lk(mu_);
  calls_.clear();
}
bool HeadlessCursors::blank() const {
  base::MutexLock lk(mu_);
  return !blankIds_.empty();
}

// ---- display ---------------------------------------------------------------------------------

ScreenMetrics HeadlessDisplay::metrics() {
  base::MutexLock lk(mu_);
  ScreenMetrics m;
  if (monitors_.empty()) return m;
  int32_t l = monitors_[0].left, t = monitors_[0].top, r = monitors_[0].right, b = monitors_[0].bottom;
  for (auto& mo : monitors_) {
    l = std::min(l, mo.left);
    t = std::min(t, mo.top);
    r = std::max(r, mo.right);
    b = std::max(b, mo.bottom);
  }
  m.left = l;
  m.top = t;
  m.width = r - l;
  m.height = b - t;
  m.primaryWidth = monitors_[0].right - monitors_[0].left;
  m.primaryHeight = monitors_[0].bottom - monitors_[0].top;
  return m;
}

std::vector<MonitorRect> HeadlessDisplay::monitors() {
  base::MutexLock lk(mu_);
  return monitors_;
}

void HeadlessDisplay::setMonitors(std::vector<MonitorRect> monitors) {
  base::MutexLock lk(mu_);
  monitors_ = std::move(monitors);
}

// ---- UI thread -------------------------------------------------------------------------------

Error HeadlessUi::createTrayWindow(bool icon, MailHandler handler) {
  base::MutexLock lk(mu_);
  handler_ = std::move(handler);
  window_ = true;
  icon_ = icon;
  if (icon && tray_) tray_->addTrayIcon(kTrayWindow);
  return {};
}

void HeadlessUi::restartShell() {
  if (tray_) tray_->shellRestarted();
  base::MutexLock lk(mu_);
  if (!window_) return;
  queue_.push_back({0, 0, 0, [this] {
                      bool again;
                      {
                        base::MutexLock lk(mu_);
                        again = window_ && icon_;
                      }
                      if (again && tray_) tray_->addTrayIcon(kTrayWindow);
                    }});
  cv_.notifyAll();
}

uintptr_t HeadlessUi::trayWindow() {
  base::MutexLock lk(mu_);
  return window_ ? kTrayWindow : 0;
}

bool HeadlessUi::post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  base::MutexLock lk(mu_);
  if (!window_) return false;
  queue_.push_back({msg, wParam, lParam, nullptr});
  cv_.notifyAll();
  return true;
}

bool HeadlessUi::postTask(std::function<void()> fn) {
  base::MutexLock lk(mu_);
  queue_.push_back({0, 0, 0, std::move(fn)});
  cv_.notifyAll();
  return true;
}

// Takes the first queued item and runs it with the lock let go, as the message loop dispatches.
void HeadlessUi::runFront() {
  Item it = std::move(queue_.front());
  queue_.pop_front();
  MailHandler h = handler_;
  if (!it.task) handled_.push(it.msg);
  mu_.unlock();
  if (it.task)
    it.task();
  else if (h)
    h(it.msg, it.wParam, it.lParam);
  mu_.lock();
}

size_t HeadlessUi::pumpPending() {
  base::MutexLock lk(mu_);
  size_t n = 0;
  while (!queue_.empty()) {
    runFront();
    ++n;
  }
  return n;
}

void HeadlessUi::runLoop() {
  base::MutexLock lk(mu_);
  running_ = true;
  cv_.notifyAll();
  while (!quit_) {
    cv_.wait(mu_, [&]() REQUIRES(mu_) { return quit_ || !queue_.empty(); });
    while (!quit_ && !queue_.empty()) {
      runFront();
    }
  }
  quit_ = false;  // like WM_QUIT, consumed by the loop that saw it
  running_ = false;
}

void HeadlessUi::quitLoop() {
  base::MutexLock lk(mu_);
  quit_ = true;
  cv_.notifyAll();
}

void HeadlessUi::destroyTrayWindow() {
  bool icon;
  {
    base::MutexLock lk(mu_);
    icon = icon_;
    window_ = false;
    icon_ = false;
  }
  if (icon && tray_) tray_->removeTrayIcon(kTrayWindow);
}

int HeadlessUi::messageBox(const std::string& title, const std::string& text, uint32_t flags) {
  // No desktop to show it on: the text goes to the terminal.
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  base::MutexLock lk(mu_);
  boxes_.push_back({title, text, flags});
  return 1;  // IDOK
}

void HeadlessUi::shellOpen(const std::string& target) {
  base::MutexLock lk(mu_);
  opened_.push_back(target);
}

void HeadlessUi::openSettingsWindow(const std::string& url) {
  // No window process natively: the address is kept as if the browser had opened it.
  shellOpen(url);
}

void HeadlessUi::tell(const std::string& text) { consoleLine(text); }

void HeadlessUi::consoleLine(const std::string& text) {
  base::MutexLock lk(mu_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  said_.push_back(text);
}

std::vector<std::string> HeadlessUi::said() const {
  base::MutexLock lk(mu_);
  return said_;
}

std::vector<uint32_t> HeadlessUi::handled() const {
  base::MutexLock lk(mu_);
  return handled_.all();
}
std::vector<HeadlessUi::Box> HeadlessUi::boxes() const {
  base::MutexLock lk(mu_);
  return boxes_;
}
std::vector<std::string> HeadlessUi::opened() const {
  base::MutexLock lk(mu_);
  return opened_;
}
bool HeadlessUi::iconShown() const {
  if (tray_) return tray_->owner() == kTrayWindow;
  base::MutexLock lk(mu_);
  return icon_;
}
bool HeadlessUi::waitRunning(int timeoutMs) {
  base::MutexLock lk(mu_);
  return cv_.waitFor(mu_, std::chrono::milliseconds(timeoutMs), [&]() REQUIRES(mu_) { return running_; });
}

// ---- process ---------------------------------------------------------------------------------

HeadlessProcess::~HeadlessProcess() {
  releaseSingleInstance();
  for (int fd : stopPipe_)
    if (fd >= 0) ::close(fd);
}

bool HeadlessProcess::acquireSingleInstance(bool wait, const std::string& dataDir) {
  if (fd_ >= 0) return true;
  std::string path = dataDir + "/engine.lock";
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // flock locks belong to the open file description, so a second engine in this very
      // process (a test) is refused just like one in another process.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        return true;
      }
      ::close(fd);
    }
    if (!wait || attempt >= 41) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void HeadlessProcess::releaseSingleInstance() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void HeadlessProcess::boostResponsiveness() { boosted_ = true; }

namespace {
// Set by the signal handler, read by the waiting thread: an atomic that needs no lock, the one
// kind of shared variable a handler may write and another thread read.
std::atomic<bool> gTerminate{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// The signal handler writes a byte here that nobody reads, so the pipe stays readable and every
// waiter, now or later, sees the request. Made once, before the handler is installed.
std::atomic<int> gTerminatePipe[2] = {-1, -1};
static_assert(std::atomic<int>::is_always_lock_free);
extern "C" void onTerminateSignal(int) {
  gTerminate.store(true);
  const int fd = gTerminatePipe[1].load();
  if (fd >= 0) {
    int saved = errno;
    [[maybe_unused]] ssize_t n = ::write(fd, "t", 1);
    errno = saved;
  }
}
}  // namespace

bool HeadlessProcess::catchTerminate() {
  static std::once_flag once;
  std::call_once(once, [] {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    gTerminatePipe[0].store(p[0]);
    gTerminatePipe[1].store(p[1]);
  });
  (void)stopReadEnd();
  std::signal(SIGINT, onTerminateSignal);
  std::signal(SIGTERM, onTerminateSignal);
  return true;
}

int HeadlessProcess::stopReadEnd() {
  base::MutexLock lk(stopMu_);
  if (stopPipe_[0] < 0 && ::pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) stopPipe_[0] = stopPipe_[1] = -1;
  return stopPipe_[0];
}

bool HeadlessProcess::waitTerminate() {
  const int stop = stopReadEnd();
  for (;;) {
    if (gTerminate.load()) return true;
    {
      base::MutexLock lk(stopMu_);
      if (stopped_) return false;
    }
    const int terminate = gTerminatePipe[0].load();
    pollfd p[2] = {{terminate, POLLIN, 0}, {stop, POLLIN, 0}};
    // Without either pipe (out of descriptors) the flags are looked at twice a second instead.
    const bool both = terminate >= 0 && stop >= 0;
    if (::poll(p, 2, both ? -1 : 500) < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void HeadlessProcess::stopTerminateWait() {
  const int stop = stopReadEnd();
  base::MutexLock lk(stopMu_);
  stopped_ = true;
  if (stop >= 0) [[maybe_unused]] ssize_t n = ::write(stopPipe_[1], "s", 1);
}

sys::OsVersion HeadlessProcess::osVersion() { return registry_ ? sys::osVersionIn(*registry_) : sys::OsVersion{}; }

int HeadlessProcess::usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

// ---- factory ---------------------------------------------------------------------------------

HeadlessPlatform::HeadlessPlatform(const PlatformOptions& opts)
    : display(opts.monitors), input(display), services(sys::headless::serviceStateFolder()),
      agentSide(sys::headless::serviceStateFolder()) {
  platform.input = &input;
  platform.cursors = &cursors;
  platform.display = &display;
  platform.ui = &ui;
  platform.process = &process;
  platform.clipboard = &clipboard;
  platform.files = &files;
  platform.services = &services;
  platform.tray = &tray;
  platform.zone = &zone;
  ui.setTray(&tray);
  platform.agentSide = &agentSide;
  platform.http = &programs.http;
  platform.helpers = &programs.helpers;
  platform.serviceHost = &programs.serviceHost;
  platform.tools = &sys::detail::systemTools();
  platform.registry = registry.get();
  process.setRegistry(registry.get());
  platform.locations = &locations;
}

}  // namespace tarnlink::platform::headless

namespace tarnlink::platform {
std::unique_ptr<PlatformHost> makePlatform(const PlatformOptions& opts) {
  return std::make_unique<headless::HeadlessPlatform>(opts);
}
}  // namespace tarnlink::platform
