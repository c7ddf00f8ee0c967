// The route table, the small action endpoints, the event feed route, "/api/send", the services
// that every build has, and the port-owner check.
#include "http/api.hpp"

#include <thread>

#include "assets/assets.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/version.hpp"
#include "config/process.hpp"
#include "engine/events.hpp"
#include "engine/transfer.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "net/iface.hpp"
#include "net/net.hpp"
#include "platform/httpclient.hpp"
#include "platform/os.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"

namespace tarnlink::http {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {
constexpr size_t kMaxSendPaths = 10000;

bool boolMember(const std::string& body, const char* name) {
  auto j = parseObject(body);
  if (!j) return false;
  auto it = j->find(name);
  return it != j->end() && it->is_boolean() && it->get<bool>();
}

bool isSep(char c) { return c == '\\' || c == '/'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

// ---- paths -------------------------------------------------------------------------------------

std::string acceptSendPath(std::string_view path) {
  if (path.size() >= 3 && isLetter(path[0]) && path[1] == ':' && isSep(path[2])) return cleanWindowsPath(path);
  if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
    // Device namespaces (\\.\ and \\?\) name pipes and devices, not files to send.
    if (path.size() >= 3 && (path[2] == '.' || path[2] == '?')) return "";
    size_t server = 2;
    while (server < path.size() && !isSep(path[server])) ++server;
    if (server == 2 || server + 1 >= path.size() || isSep(path[server + 1])) return "";  // needs \\server\share
    return cleanWindowsPath(path);
  }
  if constexpr (!os::isWindows()) {
    if (!path.empty() && path[0] == '/') return cleanPath(path);
  }
  return "";
}

// ---- services ------------------------------------------------------------------------------------

ApiServices defaultServices(platform::Platform& plat) {
  ApiServices s;
  platform::Platform* p = &plat;
  s.localIPv4s = [] { return net::localIPv4s(); };
  s.installed = [p] { return p->locations->installed(); };
  s.setAutoStart = [p](bool on) { return sys::setAutoStart(*p->registry, on, p->locations->programFile()); };
  s.saveConfig = [p](const config::Config& c) { return config::saveConfig(*p->files, c, config::configPath(*p, Role::User)); };
  s.stopService = [p] {
    auto r = p->tools->run("sc.exe", {"stop", "Tarnlink"});
    if (r.error.failed()) logf("Could not stop the service: {}", r.error.text());
  };
  s.sendFiles = engine::sendFilesQuietly;
  return s;
}

// ---- the Api -----------------------------------------------------------------------------------

Api::Api(engine::App& app, ApiServices svc)
    : app_(app), svc_(std::move(svc)), sends_(app, svc_.sendFiles ? svc_.sendFiles : engine::sendFilesUnavailable,
                                              svc_.sendWindow) {
  if (!svc_.transferViews) svc_.transferViews = [&app] { return app.transfers.transferViewsJson(); };
  if (!svc_.sendable) {
    svc_.sendable = [&app](const std::string& path) {
      if (!app.plat.files) return Error("file access is not available on this platform");
      return engine::checkSendable(*app.plat.files, path, app.role);
    };
  }
}

Api::~Api() = default;

void Api::ping(const Request&, Response& res) {
  std::string id;
  {
    base::MutexLock lk(app_.mu);
    id = app_.cfg.ID;
  }
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.body = "tarnlink:" + id;
}

void Api::icon(const Request&, Response& res) {
  res.set("Content-Type", "image/png");
  res.body = std::string(assets::iconPng());
}

void Api::page(const Request& req, Response& res) {
  servePage(req, res, assets::dashboardPage(), config::dashboardToken(), kVersion);
}

void Api::apiTray(const Request& req, Response& res) {
  int64_t since = engine::parseSince(req.queryValue("since").value_or(""));
  writeJSON(res, engine::trayStatus(app_, since));
}

void Api::apiOpenReceived(const Request&, Response& res) {
  if (svc_.openReceived) svc_.openReceived();
  writeOK(res);
}

void Api::apiRelease(const Request&, Response& res) {
  app_.forceLocal();
  {
    base::MutexLock lk(app_.mu);
    app_.cursorCh.tryPush(false);  // show the pointer again; dropped when the queue is full
  }
  writeOK(res);
}

void Api::apiGameLock(const Request& req, Response& res) {
  bool on = boolMember(req.body, "on");
  {
    base::MutexLock lk(app_.mu);
    if (app_.control.gameLock != on) app_.toggleGameLock();
  }
  writeOK(res);
}

void Api::apiUpdateCheck(const Request& req, Response& res) {
  bool user = boolMember(req.body, "user");
  if (!app_.updates.expired()) {
    app_.tasks.spawn([w = app_.updates, user] {
      if (auto u = w.lock()) u->checkUpdate(user);
    });
  }
  writeOK(res);
}

void Api::apiUpdateInstall(const Request&, Response& res) {
  if (!app_.updates.expired()) {
    app_.tasks.spawn([w = app_.updates] {
      if (auto u = w.lock()) (void)u->installUpdate();  // its refusals change nothing and are not shown
    });
  }
  writeOK(res);
}

void Api::apiQuit(const Request&, Response& res) {
  writeOK(res);
  engine::App* app = &app_;
  if (app_.role == Role::Agent) {
    logf("Quit requested from Settings; stopping the service");
    auto stop = svc_.stopService;
    auto delay = svc_.quitDelay;
    app_.tasks.spawn([stop, delay] {
      std::this_thread::sleep_for(delay);
      if (stop) stop();
    });
  } else {
    app_.tasks.later([app] { app->requestQuit(); }, svc_.quitDelay);
  }
}

void Api::queueSend(const std::string& target, const std::vector<std::string>& paths) {
  sends_.queueSend(target, paths);
}

void Api::apiSend(const Request& req, Response& res) {
  auto body = parseObject(req.body);
  std::string target;
  std::vector<std::string> paths;
  bool ok = body.has_value();
  if (ok) {
    auto t = body->find("target");
    if (t != body->end() && !t->is_null()) {
      if (t->is_string())
        target = t->get<std::string>();
      else
        ok = false;
    }
    auto p = body->find("paths");
    if (ok && p != body->end() && !p->is_null()) {
      if (!p->is_array()) ok = false;
      for (const auto& e : *p) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        paths.push_back(e.get<std::string>());
      }
    }
  }
  if (!ok || paths.empty() || paths.size() > kMaxSendPaths) {
    writeError(res, "bad request", 400);
    return;
  }
  std::string name = config::cleanName(target);
  {
    base::MutexLock lk(app_.mu);
    const auto& layout = app_.cfg.Layout;
    if (name.empty() || std::find(layout.begin(), layout.end(), name) == layout.end()) {
      writeError(res, "unknown PC", 404);
      return;
    }
  }
  std::vector<std::string> kept;
  for (const auto& p : paths)
    if (std::string clean = acceptSendPath(p); !clean.empty()) kept.push_back(std::move(clean));
  // An item that cannot be read would fail the whole batch it lands in, with the items that other
  // requests queued beside it: it is refused here, and its request gets the reason.
  for (const auto& p : kept) {
    if (Error e = svc_.sendable(p); e.failed()) {
      logf("Not sending {} to {}: {}", outsideText(p), name, outsideText(e.text()));
      writeError(res, e.text(), 422);
      return;
    }
  }
  queueSend(name, kept);
  writeOK(res);
}

// ---- the route table -----------------------------------------------------------------------------

Handler httpHandler(engine::App& app, ApiServices svc) {
  auto api = std::make_shared<Api>(app, std::move(svc));
  auto bind = [api](void (Api::*fn)(const Request&, Response&)) {
    return [api, fn](const Request& req, Response& res) { ((*api).*fn)(req, res); };
  };
  const std::string& token = config::dashboardToken();
  auto guarded = [&](void (Api::*fn)(const Request&, Response&)) { return withTokenGuard(token, bind(fn)); };

  auto mux = std::make_shared<Mux>();
  mux->fallback(bind(&Api::page));
  mux->handle("/__tarnlink/ping", bind(&Api::ping));
  mux->handle("/favicon.png", bind(&Api::icon));
  mux->handle("/api/state", guarded(&Api::apiState));
  mux->handle("/api/settings", guarded(&Api::apiSettings));
  mux->handle("/api/layout", guarded(&Api::apiLayout));
  mux->handle("/api/key", guarded(&Api::apiKey));
  mux->handle("/api/tray", guarded(&Api::apiTray));
  mux->handle("/api/send", guarded(&Api::apiSend));
  mux->handle("/api/open-received", guarded(&Api::apiOpenReceived));
  mux->handle("/api/release", guarded(&Api::apiRelease));
  mux->handle("/api/gamelock", guarded(&Api::apiGameLock));
  mux->handle("/api/update/check", guarded(&Api::apiUpdateCheck));
  mux->handle("/api/update/install", guarded(&Api::apiUpdateInstall));
  mux->handle("/api/quit", guarded(&Api::apiQuit));
  return withHostCheck([mux](const Request& req, Response& res) { (*mux)(req, res); });
}

// "/api/send" carries up to 10,000 paths of up to 32,767 characters in principle; 4 MiB holds
// 10,000 long ones (260 characters, JSON-escaped). Every other body is small.
size_t requestBodyLimit(std::string_view path) { return path == "/api/send" ? size_t{4} << 20 : size_t{1} << 20; }

// ---- port owner ----------------------------------------------------------------------------------

// A plain exchange over our own socket rather than the HTTP client: the check runs at every start,
// and the native client's library is loaded only for the release server.
std::string portOwnerCheck(int port, const std::string& id) {
  const auto limit = std::chrono::seconds(4);
  const net::Deadline until = net::after(limit);
  auto conn = net::dial("127.0.0.1", static_cast<uint16_t>(port), limit);
  if (!conn) return "";
  (*conn)->setDeadline(until);
  // No redirect is followed: whoever answers here is the one to name.
  auto res = getOnce(**conn, "127.0.0.1:" + std::to_string(port), "/__tarnlink/ping", 256);
  (*conn)->close();
  if (!res) return "";
  if (res->body == "tarnlink:" + id) return "";
  if (!res->header("Server").empty()) return std::string(res->header("Server"));
  return "an unknown program";
}

}  // namespace tarnlink::http
