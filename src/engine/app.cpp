/*
 * Builds and ends the App, hands out its master key and passes on requests to quit, and works out
 * the desk of a peer from the screen it reported. Quitting has two stages: requestQuit only posts
 * a message to the tray window, while raiseQuit sets the flag that the tasks wait on.
 */
#include "engine/app.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "proto/session.hpp"

namespace tarnlink::engine {

App::App(config::Config c, platform::Platform p, MasterKey m, std::string dir, Role r)
    : cfg(std::move(c)),
      master(m),
      plat(p),
      clock(p.clock ? *p.clock : base::realClock()),
      dataDir(std::move(dir)),
      role(r),
      tasks(clock) {
  if (plat.cursors) cursorState = std::make_unique<SystemCursorState>(*plat.cursors, dataDir);
}

// The tasks loop until `quit` is raised, so it must come before stop, which would otherwise wait
// for them.
App::~App() {
  raiseQuit();
  tasks.stop();
}

std::unique_ptr<App> newApp(const config::Config& cfg, platform::Platform plat, std::string dataDir, Role role) {
  // Deriving the master key is slow (120,000 rounds), so it happens once, here.
  proto::Key k = proto::DeriveMaster(cfg.SecurityKey);
  MasterKey m;
  std::copy(k.begin(), k.end(), m.begin());
  return std::make_unique<App>(cfg, plat, m, std::move(dataDir), role);
}

MasterKey App::masterKey() const {
  base::MutexLock lk(mu);
  return master;
}

MasterKey App::masterKey(uint64_t& gen) const {
  base::MutexLock lk(mu);
  gen = keyGen;
  return master;
}

void App::raiseQuit() {
  if (quit.raise()) cursorCh.close();  // wakes the cursor worker
}

// The handle is copied under `mu` and the message posted after its release. Without a tray window
// nothing is posted.
void App::requestQuit() {
  uintptr_t hwnd;
  {
    base::MutexLock lk(mu);
    hwnd = trayHwnd;
  }
  if (hwnd != 0 && plat.ui) plat.ui->post(platform::wmQuit);
}

void App::requestQuitCode(int code) {
  {
    base::MutexLock lk(mu);
    // Stored before the message goes out, so whoever handles wmQuit finds the code already set.
    exitCode = code;
  }
  requestQuit();
}

std::shared_ptr<Peer> App::focusedPeer() const {
  if (control.focus.empty()) return nullptr;
  return pcs.peer(control.focus);
}

void App::requestCursor(bool hide) { cursorCh.tryPush(hide); }

geom::Desk Peer::desk() const {
  geom::Desk d;
  deskInto(d);
  return d;
}

// Falls back to one rectangle when no monitors were reported; a screen under 2 x 2 leaves `out`
// empty, the case in which usable() is false.
void Peer::deskInto(geom::Desk& out) const {
  if (!Screen.Monitors.empty()) {
    out.Monitors.assign(Screen.Monitors.begin(), Screen.Monitors.end());
    return;
  }
  out.Monitors.clear();
  if (Screen.Width >= 2 && Screen.Height >= 2) {
    // Summed in 64 bits and then capped: Left 2147483000 with Width 1920 gives 2147484920, stored
    // as 2147483647 instead of overflowing.
    int64_t r = int64_t(Screen.Left) + Screen.Width, b = int64_t(Screen.Top) + Screen.Height;
    out.Monitors.push_back(geom::Rect{Screen.Left, Screen.Top, int32_t(std::min<int64_t>(r, INT32_MAX)),
                                      int32_t(std::min<int64_t>(b, INT32_MAX))});
  }
}

bool Peer::usable() const { return !Screen.Monitors.empty() || (Screen.Width > 1 && Screen.Height > 1); }

}  // namespace tarnlink::engine
