/*
 * Stands in for the desktop helpers on a machine without one. Session locks are flock locks on
 * files in a per-user folder, held for as long as the returned object lives. The tray host records
 * tips, balloons and menus under one mutex, and its loop replays queued clicks through the handler
 * given to create(). The settings window takes a session lock, then hands the address to the
 * browser fallback.
 */
#include "platform/headless/helpers_headless.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/log.hpp"
#include "base/thread_annotations.hpp"
#include "base/version.hpp"
#include "platform/os.hpp"
#include "platform/system_detail.hpp"

namespace tarnlink::platform {

namespace headless {

namespace {

// Owns the descriptor that carries the flock: closing it releases the lock, while the lock file
// itself stays in the folder for the next taker.
class FileLock : public SessionLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() override { ::close(fd_); }

 private:
  int fd_;
};

// The user's runtime folder: $XDG_RUNTIME_DIR, else a folder of the user's own under /tmp.
std::string runtimeFolder() {
  // A variable that is set but empty counts as unset; otherwise the lock paths would start at the
  // root folder.
  if (auto d = os::getEnv("XDG_RUNTIME_DIR"); d && !d->empty()) return *d;
  std::string dir = "/tmp/tarnlink-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

}  // namespace

// Never blocks. Null means either that the lock is held or that the file could not be opened;
// callers cannot tell the two apart.
std::unique_ptr<SessionLock> trySessionLockIn(const std::string& folder, std::string_view name) {
  std::string path = folder + "/" + std::string(name) + ".lock";
  // O_CLOEXEC keeps the descriptor out of programs this process executes; an inherited copy would
  // hold the lock after FileLock closes its own.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // flock locks belong to the open file description: a second taker in this very process is
  // refused like one in another process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FileLock>(fd);
}

Error HeadlessTrayHost::create(IconClick onClick) {
  base::MutexLock lk(mu_);
  onClick_ = std::move(onClick);
  icon_ = true;
  std::string tip = trayTip(kVersion);
  tips_.push_back(tip);
  if (echo_) std::fprintf(stderr, "[tray] %s\n", outsideText(tip, kTipUnits).c_str());
  return {};
}

void HeadlessTrayHost::setTip(const std::string& text) {
  base::MutexLock lk(mu_);
  // The record keeps the text as given; only the echoed line passes through outsideText.
  tips_.push_back(text);
  if (echo_) std::fprintf(stderr, "[tray] %s\n", outsideText(text, kTipUnits).c_str());
}

void HeadlessTrayHost::showBalloon(const std::string& title, const std::string& text) {
  base::MutexLock lk(mu_);
  balloons_.push_back({title, text});
  // One line each on the terminal, whatever the texts hold.
  if (echo_)
    std::fprintf(stderr, "[balloon] %s: %s\n", outsideText(title, kBalloonTitleUnits).c_str(),
                 outsideText(text, kBalloonTextUnits).c_str());
}

void HeadlessTrayHost::removeIcon() {
  base::MutexLock lk(mu_);
  icon_ = false;
}

uint32_t HeadlessTrayHost::showMenu(const std::vector<MenuItem>& items) {
  base::MutexLock lk(mu_);
  menus_.push_back(items);
  // The choice belongs to the click being handled: after click(m, 7), runLoop stores 7 before
  // calling the handler, so a menu opened there returns 7.
  return choice_;
}

void HeadlessTrayHost::runLoop() {
  base::MutexLock lk(mu_);
  for (;;) {
    cv_.wait(mu_, [&]() REQUIRES(mu_) { return quit_ || !clicks_.empty(); });
    // Quit wins over waiting clicks, which stay queued for a later runLoop.
    if (quit_) break;
    auto [m, choice] = clicks_.front();
    clicks_.pop_front();
    choice_ = choice;
    // The handler is copied and called unlocked because it may call showMenu, setTip or postQuit,
    // which take mu_ themselves.
    IconClick h = onClick_;
    lk.unlock();
    if (h) h(m);
    lk.lock();
  }
  // Cleared on the way out, not on entry, so a postQuit that comes before runLoop still ends it.
  quit_ = false;
  icon_ = false;
}

void HeadlessTrayHost::postQuit() {
  base::MutexLock lk(mu_);
  quit_ = true;
  cv_.notifyAll();
}

void HeadlessTrayHost::click(uint32_t mouseMessage, uint32_t menuChoice) {
  base::MutexLock lk(mu_);
  clicks_.push_back({mouseMessage, menuChoice});
  cv_.notifyAll();
}

bool HeadlessTrayHost::iconShown() const {
  base::MutexLock lk(mu_);
  return icon_;
}
std::string HeadlessTrayHost::tip() const {
  base::MutexLock lk(mu_);
  return tips_.empty() ? std::string() : tips_.back();
}
std::vector<std::string> HeadlessTrayHost::tips() const {
  base::MutexLock lk(mu_);
  return tips_;
}
std::vector<HeadlessTrayHost::Balloon> HeadlessTrayHost::balloons() const {
  base::MutexLock lk(mu_);
  return balloons_;
}
std::vector<std::vector<MenuItem>> HeadlessTrayHost::menus() const {
  base::MutexLock lk(mu_);
  return menus_;
}

}  // namespace headless

std::unique_ptr<SessionLock> trySessionLock(std::string_view name) {
  return headless::trySessionLockIn(headless::runtimeFolder(), name);
}

std::unique_ptr<TrayHost> makeTrayHost() { return std::make_unique<headless::HeadlessTrayHost>(true); }

int runSettingsWindow(const SettingsWindowOptions& o) {
  if (!isWebAddress(o.url)) {
    std::fprintf(stderr, "The settings window opens only web addresses, not \"%s\"\n", o.url.c_str());
    return 1;
  }
  auto take = [] { return trySessionLock("Tarnlink.Window"); };
  // The lock lives until this function returns, so it covers the browser launch too.
  auto lock = o.wait ? takeWithRetries(take, 41, [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); })
                     : take();
  // Failing to get the lock is not reported as an error: nothing opens and the exit code is 0,
  // unlike the 1 for a refused address.
  if (!lock) return 0;
  // No window and no WebView2 here: straight to the fallback, whose last step names the address.
  // Nothing is installed on the native node, so its registry is an empty one.
  auto registry = sys::makeMemoryRegistry();
  sys::ChildTools& tools = sys::detail::systemTools();
  openAppStyleBrowser(
      *registry, fileExists, o.url,
      [&tools](const std::string& program, const std::vector<std::string>& args) {
        return tools.startProgram(program, args);
      },
      [](const std::string& url) { std::printf("Dashboard: %s\n", url.c_str()); });
  return 0;
}

}  // namespace tarnlink::platform
