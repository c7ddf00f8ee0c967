/*
 * Carries short notices to the user and answers status polls. Feed events get their number and
 * length limit in appendLocked under App::mu, so a poller that hands the last seq it saw to
 * trayStatus receives just the newer ones. The pending balloon is a single slot instead: a later
 * notice overwrites it, and wmBalloon is posted after each write when there is a tray window. Code
 * that knows only the Notifier interface reaches notify() through AppNotifier once attachNotify
 * has run.
 */
#include "engine/events.hpp"

#include <limits>

#include "base/version.hpp"
#include "config/process.hpp"

namespace tarnlink::engine {

namespace {
void appendLocked(App& app, TrayEvent ev) REQUIRES(app.mu) {
  ev.Seq = ++app.feed.seq;
  auto& events = app.feed.events;
  events.push_back(std::move(ev));
  // At 51 entries, end() - 50 is begin() + 1, so the oldest one goes. A reader that falls further
  // behind sees a gap in seq.
  if (events.size() > kMaxEvents) events.erase(events.begin(), events.end() - kMaxEvents);
}

TrayEvent balloonEvent(const std::string& title, const std::string& text) {
  TrayEvent ev;
  ev.Kind = "balloon";
  ev.Title = title;
  ev.Text = text;
  return ev;
}
}  // namespace

void pushEvent(App& app, TrayEvent ev) {
  base::MutexLock lk(app.mu);
  appendLocked(app, std::move(ev));
}

void notify(App& app, const std::string& title, const std::string& text) {
  if (app.role == Role::Agent) {
    pushEvent(app, balloonEvent(title, text));
    return;
  }
  uintptr_t tray;
  {
    // The text is stored before the post, and the handle is copied so that the post happens with
    // `mu` released.
    base::MutexLock lk(app.mu);
    app.feed.balloon = {title, text};
    tray = app.trayHwnd;
  }
  if (tray && app.plat.ui) app.plat.ui->post(platform::wmBalloon);
}

void notifyLocked(App& app, const std::string& title, const std::string& text) {
  appendLocked(app, balloonEvent(title, text));
  if (app.role != Role::Agent && app.trayHwnd && app.plat.ui) {
    app.feed.balloon = {title, text};
    app.plat.ui->post(platform::wmBalloon);  // posting never waits, so it is fine under `mu`
  }
}

nlohmann::ordered_json trayEventJSON(const TrayEvent& ev) {
  nlohmann::ordered_json j;
  j["seq"] = ev.Seq;
  j["kind"] = ev.Kind;
  if (!ev.Title.empty()) j["title"] = ev.Title;
  if (!ev.Text.empty()) j["text"] = ev.Text;
  if (!ev.Path.empty()) j["path"] = ev.Path;
  if (!ev.Items.empty()) j["items"] = ev.Items;
  return j;
}

// "17x" gives 17; "-5" and an empty value give 0.
int64_t parseSince(std::string_view value) {
  int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') break;
    // A run of digits too long for 64 bits asks for nothing older than the newest event.
    if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::numeric_limits<int64_t>::max();
    n = n * 10 + (c - '0');
  }
  return n;
}

nlohmann::ordered_json trayStatus(App& app, int64_t since) {
  base::MutexLock lk(app.mu);
  nlohmann::ordered_json j;
  j["version"] = kVersion;
  j["machine"] = app.cfg.MachineName;
  j["focus"] = app.control.focus;
  j["controlledBy"] = app.remote.controlledBy;
  j["gameLock"] = app.control.gameLock;
  j["boot"] = config::bootID();
  j["seq"] = app.feed.seq;
  // Stays null unless an event qualifies; the first push_back turns it into an array.
  nlohmann::ordered_json events = nullptr;
  for (const auto& ev : app.feed.events)
    if (ev.Seq > since) events.push_back(trayEventJSON(ev));
  j["events"] = std::move(events);
  return j;
}

}  // namespace tarnlink::engine

namespace tarnlink::engine {
namespace {
// The App's notices through notify().
class AppNotifier final : public Notifier {
 public:
  explicit AppNotifier(App& app) : app_(app) {}
  void notify(const std::string& title, const std::string& text) override { engine::notify(app_, title, text); }

 private:
  // The App owns this notifier, so the reference stays valid for the notifier's lifetime.
  App& app_;
};
}  // namespace

void attachNotify(App& app) { app.notifier = std::make_unique<AppNotifier>(app); }
}  // namespace tarnlink::engine

namespace tarnlink::engine {
std::string dashboardURL(App& app) {
  int port;
  {
    base::MutexLock lk(app.mu);
    port = app.cfg.Port;
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// dashboardURL locks `mu`, so the caller must not hold it.
void openDashboard(App& app) {
  std::string url = dashboardURL(app);
  if (app.plat.ui) app.plat.ui->openSettingsWindow(url);
}
}  // namespace tarnlink::engine
