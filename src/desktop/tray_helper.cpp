#include "desktop/tray_helper.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/thread_annotations.hpp"
#include "base/version.hpp"

namespace tarnlink::desktop {

namespace {

constexpr uint32_t kLeftButtonUp = 514, kRightButtonUp = 517;
constexpr uint32_t kYesNoQuestion = 36;
constexpr int kYes = 6;

bool isHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<FeedEvent> decodeEvent(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  FeedEvent ev;
  if (!readMember(j, "seq", ev.seq) || !readMember(j, "kind", ev.kind) || !readMember(j, "title", ev.title) ||
      !readMember(j, "text", ev.text) || !readMember(j, "path", ev.path))
    return std::nullopt;
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      if (!item.is_string()) return std::nullopt;
      ev.items.push_back(item.get<std::string>());
    }
  }
  return ev;
}

}  // namespace

std::optional<FeedReply> decodeFeed(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("boot") || !j.contains("seq")) return std::nullopt;
  FeedReply r;
  if (!readMember(j, "version", r.status.version) || !readMember(j, "machine", r.status.machine) ||
      !readMember(j, "focus", r.status.focus) || !readMember(j, "controlledBy", r.status.controlledBy) ||
      !readMember(j, "gameLock", r.status.gameLock) || !readMember(j, "boot", r.boot) || !readMember(j, "seq", r.seq))
    return std::nullopt;
  if (auto it = j.find("events"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& e : *it) {
      auto ev = decodeEvent(e);
      if (!ev) return std::nullopt;
      r.events.push_back(std::move(*ev));
    }
  }
  return r;
}

std::string findPageToken(std::string_view page) {
  constexpr std::string_view lead = "const TOKEN = \"";
  for (size_t at = page.find(lead); at != std::string_view::npos; at = page.find(lead, at + 1)) {
    std::string_view rest = page.substr(at + lead.size());
    if (rest.size() > 32 && rest[32] == '"' && isHex32(rest.substr(0, 32))) return std::string(rest.substr(0, 32));
  }
  return "";
}

std::string helperTip(const EngineStatus& s) {
  std::string tip = std::string(kAppName) + " " + s.version;
  if (s.gameLock)
    tip += " \u00B7 game lock on";
  else if (!s.focus.empty())
    tip += " \u00B7 controlling " + s.focus;
  else if (!s.controlledBy.empty())
    tip += " \u00B7 controlled by " + s.controlledBy;
  return tip;
}

platform::TrayMenuState helperMenuState(const EngineStatus& s, bool reachable) {
  platform::TrayMenuState m;
  m.focus = s.focus;
  m.controlledBy = s.controlledBy;
  m.gameLock = s.gameLock;
  m.helper = true;
  m.reachable = reachable;
  return m;
}

// ---- the helper ---------------------------------------------------------------------------------

TrayHelper::TrayHelper(platform::TrayHost& host, HelperEnv env) : host_(host), env_(std::move(env)) {
  if (env_.ownVersion.empty()) env_.ownVersion = kVersion;
}

TrayHelper::~TrayHelper() { joinTasks(); }

std::string TrayHelper::dashboardURL() const { return "http://127.0.0.1:" + std::to_string(env_.port) + "/"; }

Result<platform::HttpResponse> TrayHelper::helperCall(const std::string& method, const std::string& path,
                                                const nlohmann::json* body) {
  platform::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(env_.port) + path;
  req.timeout = std::chrono::seconds(3);
  // The token goes to the engine alone, never to wherever a redirect points.
  req.followRedirects = false;
  {
    base::MutexLock lk(mu_);
    if (!token_.empty()) req.headers.emplace_back("X-Tarnlink-Token", token_);
  }
  if (body) {
    req.body = body->dump();
    req.headers.emplace_back("Content-Type", "application/json");
  }
  return env_.http(req);
}

bool TrayHelper::helperFetchToken() {
  platform::HttpRequest req;
  req.url = dashboardURL();
  req.timeout = std::chrono::seconds(3);
  req.followRedirects = false;
  req.maxBody = size_t{1} << 20;
  auto res = env_.http(req);
  if (!res) return false;
  std::string token = findPageToken(res->body);
  if (token.empty()) return false;
  base::MutexLock lk(mu_);
  token_ = std::move(token);
  return true;
}

TrayHelper::Outcome TrayHelper::helperPoll() {
  bool haveToken;
  int64_t since;
  {
    base::MutexLock lk(mu_);
    haveToken = !token_.empty();
    since = lastSeq_;
  }
  if (!haveToken && !helperFetchToken()) {
    notReachable();
    return Outcome::Go;
  }
  auto res = helperCall("GET", "/api/tray?since=" + std::to_string(since));
  if (!res) {
    notReachable();
    return Outcome::Go;
  }
  if (res->status == 403) {
    // A stale token (the engine restarted): fetched again on the next poll.
    base::MutexLock lk(mu_);
    token_.clear();
    return Outcome::Go;
  }
  std::optional<FeedReply> reply;
  if (res->status == 200) reply = decodeFeed(res->body);
  if (!reply) return Outcome::Go;

  std::string knownBoot;
  {
    base::MutexLock lk(mu_);
    knownBoot = boot_;
  }
  if (!knownBoot.empty() && reply->boot != knownBoot) {
    // Another run of the engine: its events are numbered from the start again.
    auto again = helperCall("GET", "/api/tray?since=0");
    if (again && again->status == 200)
      if (auto fresh = decodeFeed(again->body)) reply = std::move(fresh);
  }
  {
    base::MutexLock lk(mu_);
    boot_ = reply->boot;
    status_ = reply->status;
    lastSeq_ = reply->seq;
    reachable_ = true;
  }
  // What happened before the first answer is old news: no balloons for it.
  if (!knownBoot.empty())
    for (const auto& ev : reply->events) actOn(ev);
  host_.setTip(helperTip(reply->status));

  const std::string& version = reply->status.version;
  if (!firstSeen_) {
    firstSeen_ = true;
    // The helper before this one already handed over for the version it saw.
    if (env_.handOver && version != env_.ownVersion) handedOverFor_ = version;
  }
  if (!version.empty() && version != env_.ownVersion && version != handedOverFor_) {
    handedOverFor_ = version;
    restart();
    return Outcome::Ended;
  }
  return Outcome::Go;
}

void TrayHelper::notReachable() {
  {
    base::MutexLock lk(mu_);
    if (!reachable_) return;
    reachable_ = false;
  }
  host_.setTip(std::string(kNotRunningTip));
}

void TrayHelper::actOn(const FeedEvent& ev) {
  if (ev.kind == "balloon") {
    // The texts may hold what a peer or a server sent; escaped, they can hide nothing.
    host_.showBalloon(outsideText(ev.title, platform::kBalloonTitleUnits),
                      outsideText(ev.text, platform::kBalloonTextUnits));
  } else if (ev.kind == "open") {
    // Only a folder is opened: a file named here would be run by the shell.
    if (ev.path.empty() || !env_.isFolder || !env_.isFolder(ev.path) || !env_.showFolder) return;
    std::string item;
    if (ev.items.size() == 1) {
      item = isAbsolutePath(ev.items[0]) ? ev.items[0] : joinPath({ev.path, ev.items[0]});
      if (!env_.exists || !env_.exists(item)) item.clear();
    }
    env_.showFolder(ev.path, item);
  }
}

void TrayHelper::restart() {
  host_.removeIcon();
  std::string program = env_.programForWindows ? env_.programForWindows() : std::string();
  logf("The engine runs another version; handing the tray icon over to {}", program);
  if (program.empty() || !env_.start) return;
  if (Error e = env_.start(program, {"--tray", "--wait"}); e.failed())
    logf("Could not start the new tray helper: {}", e.text());
}

TrayHelper::Snapshot TrayHelper::snapshot() const {
  base::MutexLock lk(mu_);
  return {status_, reachable_};
}

void TrayHelper::later(std::function<void()> fn) {
  base::MutexLock lk(tasksMu_);
  tasks_.emplace_back(std::move(fn));
}

void TrayHelper::joinTasks() {
  std::vector<std::thread> tasks;
  {
    base::MutexLock lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

void TrayHelper::onIconClick(uint32_t mouseMessage) {
  if (mouseMessage == kLeftButtonUp) {
    std::string url = dashboardURL();
    later([this, url] {
      if (env_.openSettingsWindow) env_.openSettingsWindow(url);
    });
  } else if (mouseMessage == kRightButtonUp) {
    helperMenu();
  }
}

void TrayHelper::helperMenu() {
  Snapshot copy = snapshot();
  uint32_t id = host_.showMenu(platform::trayMenu(helperMenuState(copy.status, copy.reachable)));
  if (id != 0) later([this, id, copy] { runCommand(id, copy); });
}

void TrayHelper::runCommand(uint32_t id, const Snapshot& copy) {
  // Replies are read and dropped; a failure (engine down) changes nothing.
  switch (id) {
    case platform::kMenuOpen:
      if (env_.openSettingsWindow) env_.openSettingsWindow(dashboardURL());
      break;
    case platform::kMenuCheckUpdates: {
      nlohmann::json body{{"user", true}};
      (void)helperCall("POST", "/api/update/check", &body);
      break;
    }
    case platform::kMenuBringBack: {
      nlohmann::json body = nlohmann::json::object();
      (void)helperCall("POST", "/api/release", &body);
      break;
    }
    case platform::kMenuGameLock: {
      nlohmann::json body{{"on", !copy.status.gameLock}};
      (void)helperCall("POST", "/api/gamelock", &body);
      break;
    }
    case platform::kMenuQuit:
      if (env_.messageBox && env_.messageBox(kAppName, std::string(kQuitQuestion), kYesNoQuestion) == kYes && env_.run)
        (void)env_.run("sc.exe", {"stop", "Tarnlink"});
      break;
    case platform::kMenuHideIcon:
      host_.postQuit();
      break;
    default:
      break;
  }
}

}  // namespace tarnlink::desktop
