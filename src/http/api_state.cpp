// "/api/state", "/api/settings", "/api/layout" and "/api/key".
#include <algorithm>
#include <cctype>
#include <optional>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "http/api.hpp"
#include "http/reply.hpp"
#include "engine/peers.hpp"
#include "net/net.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "proto/session.hpp"

namespace tarnlink::http {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kSearching = "Searching\u2026";
constexpr auto kOnlineWindow = std::chrono::seconds(15);

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string joinIPs(const std::vector<std::string>& ips) {
  std::string out;
  for (const auto& ip : ips) {
    if (!out.empty()) out += ", ";
    out += ip;
  }
  return out;
}

// A member of a request object: the exact name, else the first that matches ignoring ASCII
// case (how these bodies have always been read). Null counts as absent.
const json* member(const json& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return it->is_null() ? nullptr : &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFold(it.key(), name)) return it->is_null() ? nullptr : &*it;
  return nullptr;
}

// Reads an optional member of the given kind; false when it is present with the wrong type.
bool optBool(const json& obj, std::string_view name, std::optional<bool>& out) {
  const json* v = member(obj, name);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}
bool optString(const json& obj, std::string_view name, std::optional<std::string>& out) {
  const json* v = member(obj, name);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
bool optInt(const json& v, int& out) { return v.is_null() || readWhole(v, out) == WholeNumber::Taken; }

// Why a machine name that the user typed holds no name, or "" when it cleans to one.
std::string nameRefusal(std::string_view typed) {
  if (!config::cleanName(typed).empty()) return "";
  if (trimSpace(typed).empty()) return "Type a name";
  return "Not a name: use the letters A to Z, digits, - _ and .";
}

// An address the update check can fetch: http:// or https://, a host (a name, an IPv4 address or
// a bracketed IPv6 one), an optional port, and nothing that is not a printable ASCII character.
bool isWebAddress(std::string_view url) {
  if (url.size() > 2048) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  std::string_view rest;
  if (url.starts_with("https://")) rest = url.substr(8);
  else if (url.starts_with("http://")) rest = url.substr(7);
  else return false;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;  // no user names or passwords in it
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : authority.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else {
    if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
    if (host.front() == '.' || host.front() == '-') return false;
  }
  if (!port.empty()) {
    if (port.size() > 5) return false;
    int n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return false;
  }
  return true;
}

constexpr const char* kNotWebAddress = "Not a web address: it begins with https:// (or http://) and names a server";

}  // namespace

std::string screenStr(const proto::Screen& s) {
  if (s.Width == 0) return "";
  return std::to_string(s.Width) + "\u00d7" + std::to_string(s.Height);
}

namespace {

// What the state answer shows, copied under the App lock in one short step: the answer itself
// (thousands of discovered PCs, JSON text) is then built without holding it, so the hooks and
// the peers, which take the same lock, never wait for a dashboard poll.
struct PeerCopy {
  std::string Addr, Version;
  proto::Screen Screen;
};
struct StateCopy {
  config::Config cfg;
  std::unordered_map<std::string, PeerCopy> peers;
  std::vector<std::pair<std::string, engine::Discovered>> discovered;  // sorted by name
  std::unordered_map<std::string, std::string> status;
  std::string focus, controlledBy;
  bool gameLock = false;
  engine::UpdateState upd;
  engine::IntegrityState integrity;
  std::string settingsNotice;

  const engine::Discovered* disc(const std::string& name) const {
    auto it = std::lower_bound(discovered.begin(), discovered.end(), name,
                               [](const auto& e, const std::string& n) { return e.first < n; });
    return it != discovered.end() && it->first == name ? &it->second : nullptr;
  }
};

ordered_json machineView(const StateCopy& st, const std::string& name, bool inLayout, const std::vector<std::string>& ips,
                         const std::string& selfScreen, std::chrono::steady_clock::time_point now) {
  const config::Config& cfg = st.cfg;
  std::string status, ip, version, screen;
  bool self = false, online = false;
  config::Pos pos;
  if (auto it = cfg.Positions.find(name); it != cfg.Positions.end()) pos = it->second;
  std::string pinned;
  if (auto it = cfg.Addresses.find(name); it != cfg.Addresses.end()) pinned = it->second;

  auto peer = st.peers.find(name);
  const engine::Discovered* disc = st.disc(name);

  if (inLayout) {
    if (name == cfg.MachineName) {
      self = online = true;
      status = "This PC";
      version = kVersion;
      screen = selfScreen;
      ip = joinIPs(ips);
    } else if (peer != st.peers.end()) {
      online = true;
      status = "Connected";
      ip = net::hostOf(peer->second.Addr);
      version = peer->second.Version;
      screen = screenStr(peer->second.Screen);
    } else {
      auto it = st.status.find(name);
      status = it != st.status.end() ? it->second : kSearching;
      if (disc) {
        ip = disc->ip;
        version = disc->version;
      }
    }
  } else {
    if (disc) {
      ip = disc->ip;
      version = disc->version;
      online = now - disc->seen < kOnlineWindow;
    }
    if (peer != st.peers.end()) {
      online = true;
      status = "Connected (not in layout)";
      ip = net::hostOf(peer->second.Addr);
    }
  }
  ordered_json v;
  v["name"] = name;
  v["self"] = self;
  v["online"] = online;
  v["status"] = status;
  v["ip"] = ip;
  v["version"] = version;
  v["pinned"] = pinned;
  v["screen"] = screen;
  v["inLayout"] = inLayout;
  v["x"] = pos.X;
  v["y"] = pos.Y;
  return v;
}

}  // namespace

ordered_json Api::state() {
  // Gathered without the App lock: these may be slow or take locks of their own.
  std::vector<std::string> ips = svc_.localIPv4s ? svc_.localIPv4s() : std::vector<std::string>{};
  std::string selfScreen;
  if (app_.plat.display) {
    auto m = app_.plat.display->metrics();
    selfScreen = screenStr(proto::Screen{m.left, m.top, m.width, m.height, {}});
  }
  bool installed = svc_.installed && svc_.installed();
  std::vector<std::string> logLines = recentLogs(40);
  std::string logFile = logger().filePath();
  sys::DesktopOffers offers = app_.plat.locations ? app_.plat.locations->desktopOffers() : sys::DesktopOffers{};
  ordered_json transfers = svc_.transferViews ? svc_.transferViews() : ordered_json::array();
  auto now = std::chrono::steady_clock::now();

  StateCopy st;
  {
    base::MutexLock lk(app_.mu);
    st.cfg = app_.cfg;
    for (const auto& [n, r] : app_.pcs.records()) {
      if (r.peer) st.peers.emplace(n, PeerCopy{r.peer->Addr, r.peer->Version, r.peer->Screen});
      if (r.heard) st.discovered.emplace_back(n, *r.heard);
      if (!r.status.empty()) st.status.emplace(n, r.status);
    }
    st.focus = app_.control.focus;
    st.controlledBy = app_.remote.controlledBy;
    st.gameLock = app_.control.gameLock;
    st.upd = app_.upd;
    st.integrity = app_.integrity;
    st.settingsNotice = app_.settingsNotice;
  }
  std::sort(st.discovered.begin(), st.discovered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  const config::Config& cfg = st.cfg;
  ordered_json layout = ordered_json::array();
  for (const auto& name : cfg.Layout) layout.push_back(machineView(st, name, true, ips, selfScreen, now));

  std::vector<std::string> others;
  auto inLayout = [&](const std::string& n) { return std::find(cfg.Layout.begin(), cfg.Layout.end(), n) != cfg.Layout.end(); };
  for (const auto& [n, _] : st.discovered)
    if (!inLayout(n)) others.push_back(n);
  for (const auto& [n, _] : st.peers)
    if (!inLayout(n)) others.push_back(n);
  std::sort(others.begin(), others.end());
  others.erase(std::unique(others.begin(), others.end()), others.end());
  ordered_json discovered = ordered_json::array();
  for (const auto& n : others) discovered.push_back(machineView(st, n, false, ips, selfScreen, now));

  ordered_json s;
  s["version"] = kVersion;
  s["machineName"] = cfg.MachineName;
  s["port"] = cfg.Port;
  s["ips"] = ips.empty() ? ordered_json(nullptr) : ordered_json(ips);
  s["securityKey"] = cfg.SecurityKey;
  s["layout"] = std::move(layout);
  s["discovered"] = std::move(discovered);
  s["focus"] = st.focus;
  s["gameLock"] = st.gameLock;
  s["gridW"] = config::kGridCols;
  s["gridH"] = config::kGridRows;
  s["transfers"] = std::move(transfers);
  s["controlledBy"] = st.controlledBy;
  s["settings"] = ordered_json{{"hideCursor", cfg.HideCursor},   {"clipboardSync", cfg.ClipboardSync},
                               {"wrapAround", cfg.WrapAround},   {"blockOnDrag", cfg.BlockOnDrag},
                               {"autoStart", cfg.AutoStart},     {"autoUpdate", cfg.AutoUpdate},
                               {"shareStats", cfg.ShareStats},   {"updateURL", cfg.UpdateURL}};
  s["installed"] = installed;
  s["serviceMode"] = app_.role == Role::Agent;
  ordered_json upd;
  upd["checking"] = st.upd.Checking;
  upd["installing"] = st.upd.Installing;
  upd["available"] = st.upd.Available;
  if (const auto& m = st.upd.Latest)
    upd["latest"] = ordered_json{{"version", m->Version}, {"url", m->URL},     {"sha256", m->SHA256},
                                 {"size", m->Size},       {"notes", m->Notes}, {"published", m->Published},
                                 {"signature", m->Signature}};
  if (!st.upd.Error.empty()) upd["error"] = st.upd.Error;
  if (!st.upd.LastCheck.empty()) upd["lastCheck"] = st.upd.LastCheck;
  upd["progress"] = st.upd.Progress;
  s["update"] = std::move(upd);
  s["integrity"] = ordered_json{{"status", st.integrity.Status},
                                {"detail", st.integrity.Detail},
                                {"sha256", st.integrity.SHA256},
                                {"checked", st.integrity.Checked}};
  s["signedBuild"] = svc_.signedBuild;
  s["log"] = logLines;
  // What this system has, so that the page names only that: the log file it can open, and the
  // start entry, Start menu and send menu where they exist.
  s["system"] = ordered_json{{"logFile", logFile},
                             {"startAtSignIn", offers.startAtSignIn},
                             {"startMenu", offers.startMenu},
                             {"sendMenu", offers.sendMenu}};
  // Only while there is something to say: the settings file could not be used at start.
  if (!st.settingsNotice.empty()) s["settingsNotice"] = st.settingsNotice;
  return s;
}

void Api::apiState(const Request&, Response& res) { writeJSON(res, state()); }

// Requests are served on threads of their own and save outside the App lock, so one save at a
// time, each with the settings as they are when it runs: a slow earlier save can never land
// after a later one and undo its change.
void Api::save(const config::Config&) {
  if (!svc_.saveConfig) return;
  base::MutexLock order(saveMu_);
  config::Config now;
  {
    base::MutexLock lk(app_.mu);
    now = app_.cfg;
  }
  if (Error e = svc_.saveConfig(now); e.failed()) logf("Could not save settings: {}", e.text());
}

void Api::apiSettings(const Request& req, Response& res) {
  auto body = parseObject(req.body);
  std::optional<std::string> machineName, updateURL;
  std::optional<bool> hideCursor, clipboardSync, wrapAround, blockOnDrag, autoStart, autoUpdate, shareStats;
  if (!body || !optString(*body, "machineName", machineName) || !optString(*body, "updateURL", updateURL) ||
      !optBool(*body, "hideCursor", hideCursor) || !optBool(*body, "clipboardSync", clipboardSync) ||
      !optBool(*body, "wrapAround", wrapAround) || !optBool(*body, "blockOnDrag", blockOnDrag) ||
      !optBool(*body, "autoStart", autoStart) || !optBool(*body, "autoUpdate", autoUpdate) ||
      !optBool(*body, "shareStats", shareStats)) {
    writeError(res, "bad json", 400);
    return;
  }
  // An address the update check could not fetch is refused whole, before anything changes.
  if (updateURL) {
    *updateURL = trimSpace(*updateURL);
    if (!isWebAddress(*updateURL)) {
      writeError(res, kNotWebAddress, 400);
      return;
    }
  }
  ordered_json refused = ordered_json::object();
  bool renamed = false, autoStartChanged = false;
  config::Config copy;
  {
    base::MutexLock lk(app_.mu);
    config::Config& cfg = app_.cfg;
    if (machineName) {
      std::string name = config::cleanName(*machineName);
      if (name.empty()) {
        refused["machineName"] = nameRefusal(*machineName);
      } else if (name != cfg.MachineName) {
        const std::string old = cfg.MachineName;
        for (auto& n : cfg.Layout)
          if (n == old) n = name;
        if (auto it = cfg.Positions.find(old); it != cfg.Positions.end()) {
          config::Pos cell = it->second;
          cfg.Positions.erase(it);
          cfg.Positions[name] = cell;
        }
        cfg.MachineName = name;
        renamed = true;
      }
    }
    if (hideCursor) cfg.HideCursor = *hideCursor;
    if (clipboardSync) cfg.ClipboardSync = *clipboardSync;
    if (wrapAround) cfg.WrapAround = *wrapAround;
    if (blockOnDrag) cfg.BlockOnDrag = *blockOnDrag;
    if (autoUpdate) cfg.AutoUpdate = *autoUpdate;
    if (shareStats) cfg.ShareStats = *shareStats;
    if (autoStart) {
      autoStartChanged = *autoStart != cfg.AutoStart;
      cfg.AutoStart = *autoStart;
    }
    if (updateURL) cfg.UpdateURL = *updateURL;
    config::normalize(cfg);
    copy = cfg;
  }
  save(copy);
  if (autoStartChanged && app_.role != Role::Agent && svc_.setAutoStart) {
    if (Error e = svc_.setAutoStart(copy.AutoStart); e.failed()) logf("Could not change the start entry: {}", e.text());
  }
  if (renamed) {
    if (svc_.closeAllPeers) svc_.closeAllPeers();
    if (svc_.updateContextMenu) app_.tasks.later(svc_.updateContextMenu);
  }
  // What is stored now (a name may have lost characters on the way), and why a member was not.
  writeJSON(res, ordered_json{{"ok", true},
                              {"machineName", copy.MachineName},
                              {"updateURL", copy.UpdateURL},
                              {"refused", std::move(refused)}});
}

void Api::apiLayout(const Request& req, Response& res) {
  auto body = parseObject(req.body);
  if (!body) {
    writeError(res, "bad json", 400);
    return;
  }
  // Decode everything before changing anything.
  std::vector<std::string> layout;
  std::optional<std::map<std::string, config::Pos>> positions;
  std::optional<std::map<std::string, std::string>> addresses;
  ordered_json refusedAddresses = ordered_json::object();
  bool ok = true;
  if (const json* l = member(*body, "layout")) {
    if (!l->is_array()) ok = false;
    for (const auto& n : *l) {
      if (!n.is_string()) {
        ok = false;
        break;
      }
      layout.push_back(n.get<std::string>());
    }
  }
  if (const json* p = member(*body, "positions"); ok && p) {
    if (!p->is_object()) ok = false;
    positions.emplace();
    for (auto it = p->begin(); ok && it != p->end(); ++it) {
      config::Pos cell;
      if (!it->is_null()) {
        if (!it->is_object()) {
          ok = false;
          break;
        }
        const json* x = member(*it, "x");
        const json* y = member(*it, "y");
        if ((x && !optInt(*x, cell.X)) || (y && !optInt(*y, cell.Y))) {
          ok = false;
          break;
        }
      }
      std::string name = config::cleanName(it.key());
      (*positions)[name] = cell;
    }
  }
  if (const json* a = member(*body, "addresses"); ok && a) {
    if (!a->is_object()) ok = false;
    addresses.emplace();
    for (auto it = a->begin(); ok && it != a->end(); ++it) {
      if (it->is_null()) continue;
      if (!it->is_string()) {
        ok = false;
        break;
      }
      std::string name = config::cleanName(it.key());
      std::string value = trimSpace(it->get<std::string>());
      if (value.empty()) continue;  // no fixed address for that PC
      if (name.empty())
        refusedAddresses[it.key()] = nameRefusal(it.key());
      else if (value.size() >= 256)
        refusedAddresses[it.key()] = "Longer than 255 characters";
      else
        (*addresses)[name] = value;
    }
  }
  if (!ok) {
    writeError(res, "bad json", 400);
    return;
  }
  const std::vector<std::string> sent = layout;
  config::Config copy;
  {
    base::MutexLock lk(app_.mu);
    app_.cfg.Layout = std::move(layout);
    if (positions) app_.cfg.Positions = std::move(*positions);
    if (addresses) app_.cfg.Addresses = std::move(*addresses);
    config::normalize(app_.cfg);
    copy = app_.cfg;
  }
  save(copy);
  app_.dialWake.notify();  // a PC new to the layout is dialled
  if (svc_.updateContextMenu) app_.tasks.later(svc_.updateContextMenu);

  // Every sent name that did not make it into the layout, with the reason: no name in it, a name
  // given before, or no room left.
  ordered_json refusedNames = ordered_json::object();
  std::vector<std::string> seen;
  for (const auto& entry : sent) {
    std::string name = config::cleanName(entry);
    std::string why;
    const bool kept = std::find(copy.Layout.begin(), copy.Layout.end(), name) != copy.Layout.end();
    if (name.empty())
      why = nameRefusal(entry);
    else if (!kept)
      why = fmt::format("{} PCs at most", config::kMaxLayout);
    else if (std::find(seen.begin(), seen.end(), name) != seen.end())
      why = "Already in the layout";
    if (!name.empty()) seen.push_back(name);
    if (!why.empty() && !refusedNames.contains(entry)) refusedNames[entry] = why;
  }
  ordered_json refused = ordered_json::object();
  if (!refusedNames.empty()) refused["layout"] = std::move(refusedNames);
  if (!refusedAddresses.empty()) refused["addresses"] = std::move(refusedAddresses);

  ordered_json positionsOut = ordered_json::object(), addressesOut = ordered_json::object();
  for (const auto& name : copy.Layout)
    if (auto it = copy.Positions.find(name); it != copy.Positions.end())
      positionsOut[name] = ordered_json{{"x", it->second.X}, {"y", it->second.Y}};
  for (const auto& [name, addr] : copy.Addresses) addressesOut[name] = addr;
  writeJSON(res, ordered_json{{"ok", true},
                              {"layout", copy.Layout},
                              {"addresses", std::move(addressesOut)},
                              {"positions", std::move(positionsOut)},
                              {"refused", std::move(refused)}});
}

void Api::apiKey(const Request& req, Response& res) {
  auto body = parseObject(req.body);
  std::optional<std::string> key;
  std::optional<bool> generate;
  if (!body || !optString(*body, "key", key) || !optBool(*body, "generate", generate)) {
    writeError(res, "bad json", 400);
    return;
  }
  std::string candidate;
  if (generate.value_or(false)) {
    candidate = config::NewSecurityKey();
  } else {
    candidate = trimSpace(key.value_or(""));
    for (char& c : candidate)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (candidate.size() < 8 || candidate.size() > 128) {
    writeError(res, "The security key must be at least 8 characters.", 400);
    return;
  }
  // Derived first (slow, outside the lock), then swapped in together with the key it belongs to.
  engine::applySecurityKey(app_, candidate, svc_.deriveMaster(candidate));
  config::Config copy;
  {
    base::MutexLock lk(app_.mu);
    copy = app_.cfg;
  }
  save(copy);
  if (svc_.closeAllPeers) svc_.closeAllPeers();
  logf("Security key changed");
  writeJSON(res, ordered_json{{"ok", true}, {"key", candidate}});
}

}  // namespace tarnlink::http
