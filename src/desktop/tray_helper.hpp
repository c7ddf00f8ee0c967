// The tray helper: the process that shows the service's icon, tip, balloons and menu in the
// user's session. It knows the engine only through the local API on 127.0.0.1: it reads the token
// from the dashboard page as a browser does, polls the event feed once a second and posts the
// menu's commands. Everything here is portable; the window and the icon are the platform's
// TrayHost, and every call out (HTTP, starting programs, message boxes) comes in through
// HelperEnv, so the tests run it against a real engine on loopback.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "platform/helpers.hpp"
#include "platform/httpclient.hpp"
#include "platform/system.hpp"
#include "platform/tray.hpp"

namespace tarnlink::desktop {

// What the engine last reported about itself.
struct EngineStatus {
  std::string version, machine, focus, controlledBy;
  bool gameLock = false;
  bool operator==(const EngineStatus&) const = default;
};

// One entry of the engine's event feed.
struct FeedEvent {
  int64_t seq = 0;
  std::string kind, title, text, path;
  std::vector<std::string> items;
};

// A decoded "/api/tray" answer.
struct FeedReply {
  EngineStatus status;
  std::string boot;
  int64_t seq = 0;
  std::vector<FeedEvent> events;
};

// The answer's JSON, or nullopt when it is not a feed answer.
std::optional<FeedReply> decodeFeed(std::string_view body);

// The token that the page script defines (const TOKEN = "<32 characters 0-9a-f>"), or "".
std::string findPageToken(std::string_view page);

// The icon's tip for a reachable engine: "Tarnlink <version>", then " · game lock on", else
// " · controlling <PC>", else " · controlled by <PC>" (U+00B7 between spaces).
std::string helperTip(const EngineStatus& s);
// The tip while the engine does not answer.
inline constexpr std::string_view kNotRunningTip = "Tarnlink \u00B7 not running";

// The helper's menu for a copy of the last status: the engine's menu in its helper form.
platform::TrayMenuState helperMenuState(const EngineStatus& s, bool reachable);

// The quit question of the helper's menu.
inline constexpr std::string_view kQuitQuestion =
    "Quit Tarnlink on this PC?\n\nMouse sharing, the shared clipboard and file transfers stop until you start it "
    "again from the Start menu.";

// What the helper calls out to.
struct HelperEnv {
  int port = 12950;
  // Started with "--wait", that is by an older helper handing over to this one.
  bool handOver = false;
  std::string ownVersion;  // empty: this program's version
  std::function<Result<platform::HttpResponse>(const platform::HttpRequest&)> http;  // the platform's client (Platform::http)
  std::function<std::string()> programForWindows;
  // Starts a program the user sees, without waiting.
  std::function<Error(const std::string&, const std::vector<std::string>&)> start;
  std::function<sys::RunResult(const std::string&, const std::vector<std::string>&)> run;  // waiting, hidden
  std::function<void(const std::string& url)> openSettingsWindow;
  // A File Explorer window on `folder`, with `item` (a full path) selected when not empty.
  std::function<void(const std::string& folder, const std::string& item)> showFolder;
  std::function<bool(const std::string&)> isFolder;
  std::function<bool(const std::string&)> exists;
  std::function<int(const std::string& title, const std::string& text, uint32_t flags)> messageBox;
};

class TrayHelper {
 public:
  TrayHelper(platform::TrayHost& host, HelperEnv env);

  // Plain HTTP, 127.0.0.1, the port, path "/".
  std::string dashboardURL() const;

  // Reads the page and keeps its token; false when there is none or no answer.
  bool helperFetchToken();
  // One request to the engine with the current token; with a body, the body's JSON form as
  // application/json. 3 s for the whole exchange.
  Result<platform::HttpResponse> helperCall(const std::string& method, const std::string& path,
                                      const nlohmann::json* body = nullptr);

  enum class Outcome { Go, Ended };
  // One poll of the feed and all that follows from it. Ended: the helper handed over to the
  // program of the engine's version (its icon is gone) and must end.
  Outcome helperPoll();

  struct Snapshot {
    EngineStatus status;
    bool reachable = false;
  };
  Snapshot snapshot() const;

  // The window's icon click: left opens the dashboard (on a task of its own), right the menu.
  // UI thread.
  void onIconClick(uint32_t mouseMessage);
  // Shows the menu for a copy of the last status and runs the chosen command on a task of its
  // own. UI thread.
  void helperMenu();
  // Runs a menu command (platform::kMenu...) with the status copy taken when the menu opened;
  // kMenuHideIcon ends the loop.
  void runCommand(uint32_t id, const Snapshot& copy);

  // Waits for the short tasks of clicks and commands (the end of the helper, tests).
  void joinTasks();
  ~TrayHelper();

 private:
  void notReachable();
  void actOn(const FeedEvent& ev);
  void restart();
  void later(std::function<void()> fn) EXCLUDES(tasksMu_);

  platform::TrayHost& host_;
  HelperEnv env_;

  mutable base::Mutex mu_;  // never held across a request
  std::string token_ GUARDED_BY(mu_);
  int64_t lastSeq_ GUARDED_BY(mu_) = 0;
  std::string boot_ GUARDED_BY(mu_);
  EngineStatus status_ GUARDED_BY(mu_);
  bool reachable_ GUARDED_BY(mu_) = false;
  // The poll's own: the engine version this helper (or the one before it) last handed over for.
  std::string handedOverFor_;
  bool firstSeen_ = false;

  base::Mutex tasksMu_;
  std::vector<std::thread> tasks_ GUARDED_BY(tasksMu_);
};

}  // namespace tarnlink::desktop
