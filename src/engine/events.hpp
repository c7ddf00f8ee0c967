// Notifications for the user and the event feed that the tray helper reads.
//   per-user program: a notification becomes the pending balloon, shown by the tray window;
//   service agent:    it becomes a "balloon" event in the feed (at most 50 kept), read over the API.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "engine/app.hpp"

namespace tarnlink::engine {

inline constexpr size_t kMaxEvents = 50;

// Shows a short notice. Must be called without `mu` held.
void notify(App& app, const std::string& title, const std::string& text) EXCLUDES(app.mu);
// The same for a caller that already holds `mu`: always feeds the event list, and in the
// per-user program also shows the balloon.
void notifyLocked(App& app, const std::string& title, const std::string& text) REQUIRES(app.mu);
// Appends one event under `mu`, giving it the next sequence number.
void pushEvent(App& app, TrayEvent ev) EXCLUDES(app.mu);

// A feed event as JSON (empty members left out).
nlohmann::ordered_json trayEventJSON(const TrayEvent& ev);
// The tray status answer: version, machine, focus, controlledBy, gameLock, boot, seq, and the
// events newer than `since` (null when there are none). Takes `mu`.
nlohmann::ordered_json trayStatus(App& app, int64_t since) EXCLUDES(app.mu);
// The leading decimal digits of a `since` value; 0 when it does not start with one.
int64_t parseSince(std::string_view value);

}  // namespace tarnlink::engine

namespace tarnlink::engine {
// Makes notify() the App's way of showing notices (App::notifier), used by the engine's own parts.
void attachNotify(App& app);
}  // namespace tarnlink::engine

namespace tarnlink::engine {
// The dashboard address: plain HTTP to 127.0.0.1 at the configured port, path "/" (takes `mu`).
std::string dashboardURL(App& app) EXCLUDES(app.mu);
// Opens the dashboard in the settings window (the default browser when that cannot start).
void openDashboard(App& app);
}  // namespace tarnlink::engine
