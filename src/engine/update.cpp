#include "engine/update.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <optional>

#include "base/log.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "config/process.hpp"
#include "engine/app.hpp"
#include "engine/checkin.hpp"
#include "engine/events.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "update/address.hpp"
#include "update/sha256.hpp"

namespace tarnlink::engine {

namespace {

using platform::HttpRequest;
using platform::HttpResponse;

class RealClock : public WaitClock {
 public:
  bool sleep(const OneShot& quit, std::chrono::milliseconds d) override { return quit.waitFor(d); }
};

constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarnlink";
constexpr std::string_view kMachineKey = "Software\\Tarnlink";

std::string userAgent() { return std::string(kAppName) + "/" + kVersion; }

void tell(App& app, const std::string& title, const std::string& text) {
  if (app.notifier) app.notifier->notify(title, text);
}

// The ".new" file while it is being written: removed unless kept.
struct PartFile {
  platform::Files& files;
  std::string path;
  std::unique_ptr<platform::FileWriter> writer;
  bool created = false;

  void discard() {
    if (writer) (void)writer->close();
    writer.reset();
    if (created) (void)files.removeFile(path);
    created = false;
  }
};

}  // namespace

std::shared_ptr<WaitClock> realClock() {
  static auto clock = std::make_shared<RealClock>();
  return clock;
}

std::string checkTimeText(const std::tm& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int hour = t.tm_hour % 12;
  if (hour == 0) hour = 12;
  return fmt::format("{} {}, {}:{:02} {}", kMonths[(t.tm_mon % 12 + 12) % 12], t.tm_mday, hour, t.tm_min,
                     t.tm_hour < 12 ? "AM" : "PM");
}

std::string checkTimeNow() { return checkTimeText(fmt::localtime(std::time(nullptr))); }

int64_t downloadLimit(int64_t manifestSize) {
  return manifestSize >= 1 && manifestSize <= kDownloadLimit ? manifestSize : kDownloadLimit;
}

std::chrono::milliseconds downloadDeadline(int64_t limit, int64_t minRate, std::chrono::milliseconds minTime) {
  if (minRate <= 0) return minTime;
  auto atRate = std::chrono::milliseconds(limit / minRate * 1000 + (limit % minRate) * 1000 / minRate);
  return std::max(atRate, minTime);
}

std::string resolvedProgramPath(sys::Locations& loc, platform::Files& files) {
  std::string p = loc.currentProgramFile();
  return p.empty() ? p : files.resolvedPath(p);
}

UpdateEnv defaultUpdateEnv(App& app) {
  UpdateEnv env;
  platform::HttpClient* http = app.plat.http;
  env.http = [http](const platform::HttpRequest& req) { return http->request(req); };
  sys::ChildTools* tools = app.plat.tools;
  env.launch = [tools](const std::string& program, const std::vector<std::string>& args, bool hidden) {
    if (!hidden) return tools->startProgram(program, args);
    if (program == "cmd.exe") {
      // cmd.exe reads its command line by its own rules: hand it the fixed text as it stands.
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      return tools->startDetachedCommandLine(program, line);
    }
    return tools->startDetached(program, args);
  };
  env.programPath = app.plat.files ? resolvedProgramPath(*app.plat.locations, *app.plat.files)
                                   : app.plat.locations->currentProgramFile();
  env.publicKey = std::string(update::releasePublicKey());
  env.registry = app.plat.registry;
  env.files = app.plat.files;
  env.serviceMode = app.role == Role::Agent;
  sys::Locations* locations = app.plat.locations;
  env.installed = [locations] { return locations->installed(); };
  App* a = &app;
  env.sysInfo = [a] { return collectSysInfo(a->plat); };
  return env;
}

Updater::Updater(App& app, UpdateEnv env) : app_(app), env_(std::move(env)) {}

Result<HttpResponse> Updater::send(HttpRequest req) {
  auto cancel = std::make_shared<platform::HttpCancel>();
  req.cancel = cancel;
  uint64_t watch = app_.quit.watch([cancel] { cancel->cancel(); });
  auto res = env_.http(req);
  app_.quit.unwatch(watch);
  return res;
}

// ---- the loop and the check ----------------------------------------------------------------------

void Updater::updateLoop() {
  if (env_.clock->sleep(app_.quit, kFirstCheckDelay)) return;
  for (;;) {
    checkUpdate(false);
    std::weak_ptr<Updater> self = weak_from_this();
    app_.tasks.spawn([self] {
      if (auto u = self.lock()) u->sendCheckin();
    });
    if (env_.clock->sleep(app_.quit, kCheckInterval)) return;
  }
}

void Updater::checkUpdate(bool user) {
  std::string url;
  {
    base::MutexLock lk(app_.mu);
    if (app_.upd.Installing && user) {
      // The user asked: say why nothing happens rather than nothing at all.
      lk.unlock();
      tell(app_, kAppName, "Not checking now: an update is being installed.");
      return;
    }
    if (app_.upd.Checking || app_.upd.Installing) return;
    app_.upd.Checking = true;
    app_.upd.Error.clear();
    url = app_.cfg.UpdateURL;
  }
  Result<update::Manifest> got = fetchManifest(url);
  bool available = false, autoUpdate = false;
  {
    base::MutexLock lk(app_.mu);
    app_.upd.Checking = false;
    app_.upd.LastCheck = checkTimeNow();
    if (got) {
      app_.upd.Latest = *got;
      app_.upd.Available = available = update::Compare(got->Version, kVersion) > 0;
      autoUpdate = app_.cfg.AutoUpdate;
    } else {
      app_.upd.Error = got.error().text();  // Latest and Available stay as they were
    }
  }
  if (!got) {
    logf("Update check failed: {}", got.error().text());
    // A check that the engine's end broke off is no news for the user.
    if (user && !app_.quit.raised()) tell(app_, "Update check failed", got.error().text());
    return;
  }
  checkIntegrity(&*got);
  if (available) {
    const std::string version = outsideText(got->Version);
    logf("Update available: {}", version);
    if (!autoUpdate || user)
      tell(app_, "Update available", fmt::format("Version {} is ready. Open {} to install it.", version, kAppName));
    else
      waitIdleThenInstall();
  } else if (user) {
    tell(app_, kAppName, fmt::format("You're on the latest version ({}).", kVersion));
  }
}

Result<update::Manifest> Updater::fetchManifest(const std::string& url) {
  if (url.find("YOUR-WEBSITE") != std::string::npos)
    return fail("update URL is not set yet (dashboard: Updates → Advanced → Update address)");
  if (!update::isWebAddress(url)) return fail("update URL is not a valid http(s) address: " + outsideText(url));
  HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", userAgent()}, {"Cache-Control", "no-cache"}};
  req.timeout = env_.manifestTimeout;
  req.maxBody = kManifestLimit;
  req.followRedirects = true;
  // The server's words (its reason phrase, what the parser quotes of its body, a redirect's
  // address in a transport error) reach the log, the dashboard and a balloon only escaped.
  auto res = send(std::move(req));
  if (!res) return fail("can't reach update server: " + outsideText(res.error().text()));
  if (res->status != 200) return fail("update server returned " + outsideText(res->statusText));
  // A body longer than the limit is cut there and so fails as JSON that ends too early.
  auto m = update::parseManifest(res->body);
  if (!m) return fail("latest.json is not valid: " + outsideText(m.error().text()));
  if (Error e = m->Verify(env_.publicKey); e.failed()) return fail(e);
  if (!update::isWebAddress(m->URL)) return fail("download URL must be an http(s) address with a host name");
  return m;
}

// ---- installing ----------------------------------------------------------------------------------

void Updater::waitIdleThenInstall() {
  for (int i = 0; i < kIdleTries; ++i) {
    bool idle;
    {
      base::MutexLock lk(app_.mu);
      idle = app_.control.focus.empty() && app_.remote.controlledBy.empty();
    }
    if (idle) {
      if (Error e = installUpdate(); e.failed() && !app_.quit.raised()) tell(app_, "Update failed", e.text());
      return;
    }
    if (i + 1 < kIdleTries && env_.clock->sleep(app_.quit, kIdleRetry)) return;
  }
}

Error Updater::installUpdate() {
  update::Manifest m;
  {
    base::MutexLock lk(app_.mu);
    if (!app_.upd.Latest || !app_.upd.Available) return Error("no update available");
    if (app_.upd.Installing) return Error("already installing");
    app_.upd.Installing = true;
    app_.upd.Progress = 0;
    app_.upd.Error.clear();
    m = *app_.upd.Latest;
  }
  Error e = downloadAndSwap(m);
  {
    base::MutexLock lk(app_.mu);
    app_.upd.Installing = false;
    if (e.failed()) app_.upd.Error = e.text();
  }
  if (e.failed()) {
    logf("Update failed: {}", e.text());
    return e;
  }
  logf("Updated to {}, restarting", outsideText(m.Version));
  // The new version is running already; the service restart ends an agent by itself.
  if (!env_.serviceMode) app_.requestQuit();
  return {};
}

Error Updater::downloadAndSwap(const update::Manifest& m) {
  const std::string& path = env_.programPath;
  if (path.empty()) return Error("can't replace the running program: its file is not known");
  if (!env_.files) return Error("can't replace the running program: no file system");
  // A manifest's address reaches this point verified; it is checked again right before use.
  if (!update::isWebAddress(m.URL)) return Error("download URL must be an http(s) address with a host name");
  platform::Files& files = *env_.files;
  const std::string newPath = path + ".new";
  const int64_t limit = downloadLimit(m.Size);

  PartFile part{files, newPath, nullptr, false};
  update::Sha256 digest;
  int64_t total = 0;
  int shown = 0;
  Error failure;  // set by the callbacks when they end the download themselves
  bool head = false;

  HttpRequest req;
  req.url = m.URL;
  req.headers = {{"User-Agent", userAgent()}};
  // A large file may take long, but not for ever: a minute without a byte ends it, and so does the
  // time its size takes at the lowest rate (ten minutes at least).
  req.timeout = downloadDeadline(limit, env_.downloadMinRate, env_.downloadMinTime);
  req.stallTimeout = env_.stallTimeout;
  req.followRedirects = true;
  req.onHead = [&](const HttpResponse& res) {
    head = true;
    if (res.status != 200) {
      failure = Error("download returned " + outsideText(res.statusText));
      return false;
    }
    auto w = files.createFile(newPath, false);
    if (!w) {
      failure = Error(fmt::format("can't write next to {} (is it in a protected folder?): {}", path, w.error().text()));
      return false;
    }
    part.writer = std::move(*w);
    part.created = true;
    return true;
  };
  req.onData = [&](std::string_view chunk) {
    total += int64_t(chunk.size());
    if (total > limit) {
      failure = Error("download is larger than the manifest says");
      return false;
    }
    if (Error e = part.writer->write(std::as_bytes(std::span(chunk.data(), chunk.size()))); e.failed()) {
      failure = Error(fmt::format("can't write the download to {}: {}", newPath, e.text()));
      return false;
    }
    digest.add(chunk);
    if (m.Size > 0) {
      int pct = int(total * 100 / m.Size);
      if (pct != shown) {
        shown = pct;
        base::MutexLock lk(app_.mu);
        app_.upd.Progress = pct;
      }
    }
    return true;
  };

  auto res = send(std::move(req));
  if (failure.failed()) {
    part.discard();
    return failure;
  }
  if (!res) {
    part.discard();
    if (!head) return Error("download failed: " + outsideText(res.error().text()));
    return Error("download interrupted: " + outsideText(res.error().text()));
  }
  if (!part.writer) return Error("download returned " + outsideText(res->statusText));
  if (Error e = part.writer->close(); e.failed()) {
    part.discard();
    return Error(fmt::format("can't write the download to {}: {}", newPath, e.text()));
  }
  part.writer.reset();
  if (!update::equalHexFold(digest.hex(), m.SHA256) || (m.Size > 0 && total != m.Size)) {
    part.discard();
    return Error("downloaded file failed its integrity check — not installed");
  }

  // The new file runs as the old one did (natively: its execute bits).
  if (Error e = files.copyMode(path, newPath); e.failed()) {
    part.discard();
    return Error(fmt::format("can't make {} a program like {}: {}", newPath, path, e.text()));
  }

  // The swap: the running file aside, the new one in its place.
  std::string oldPath = path + ".old";
  if (Error e = files.removeFile(oldPath); e.failed() && files.stat(oldPath, false))
    oldPath = path + ".old-" + config::randomHex(4);
  if (Error e = files.rename(path, oldPath, false); e.failed()) {
    part.discard();
    return Error("can't replace the running program: " + e.text());
  }
  if (Error e = files.rename(newPath, path, false); e.failed()) {
    (void)files.rename(oldPath, path, false);
    return Error("can't move new version in place: " + e.text());
  }

  // The version values the restart writes, as they were, so a failed restart leaves them so.
  struct Saved {
    sys::RegRoot root;
    std::string_view key, name;
    std::optional<sys::RegValue> value;
  };
  std::vector<Saved> saved;
  auto writeVersion = [&](sys::RegRoot root, std::string_view key, std::string_view name) {
    saved.push_back({root, key, name, env_.registry->getValue(root, key, name)});
    if (root == sys::RegRoot::LocalMachine) {
      sys::regWriteHKLM(*env_.registry, key, name, m.Version);
    } else if (auto k = sys::regOpen(*env_.registry, key)) {
      (void)sys::regSetString(*k, name, m.Version);
    }
  };
  // The new file goes back to its ".new" name and is removed (a program that cannot start is of no
  // use beside the old one), the old file comes back, and so do the version values.
  auto rollBack = [&] {
    (void)files.rename(path, newPath, true);
    (void)files.removeFile(newPath);
    (void)files.rename(oldPath, path, false);
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->value)
        (void)env_.registry->setValue(it->root, it->key, it->name, *it->value);
      else
        (void)env_.registry->deleteValue(it->root, it->key, it->name);
    }
  };

  if (env_.serviceMode) {
    if (env_.registry) {
      writeVersion(sys::RegRoot::LocalMachine, kUninstallKey, "DisplayVersion");
      writeVersion(sys::RegRoot::LocalMachine, kMachineKey, "Version");
    }
    // Stopping the service ends this agent; cmd.exe goes on to start it again from the new file.
    if (Error e = env_.launch("cmd.exe", {"/C", "net stop Tarnlink & net start Tarnlink"}, true); e.failed()) {
      rollBack();
      return Error("couldn't restart the service: " + e.text());
    }
  } else {
    if (env_.registry && env_.installed && env_.installed()) writeVersion(sys::RegRoot::CurrentUser, kUninstallKey, "DisplayVersion");
    if (Error e = env_.launch(path, {"--updated", "--background"}, false); e.failed()) {
      rollBack();
      return Error("couldn't start the new version: " + e.text());
    }
  }
  return {};
}

// ---- the old program file ------------------------------------------------------------------------

OldBinaryCleanup::OldBinaryCleanup(platform::Files& files, std::string programPath, std::shared_ptr<WaitClock> clock) {
  if (programPath.empty()) return;
  thread_ = std::thread([this, &files, programPath = std::move(programPath), clock = std::move(clock)] {
    const std::string dir = programPath.substr(0, programPath.find_last_of("/\\") + 1);
    const std::string prefix = platform::baseName(programPath) + ".old";
    for (int pass = 0; pass < kCleanupPasses; ++pass) {
      bool left = false;
      if (auto items = files.list(dir.empty() ? "." : dir)) {
        for (const auto& item : *items) {
          // Windows file names ignore letter case: "Tarnlink.exe.OLD" is the same left-over.
          if (!platform::fileNameStartsWith(item.name, prefix)) continue;
          if (item.info && item.info->kind != platform::FileKind::File && item.info->kind != platform::FileKind::Link)
            continue;  // only files: a folder of that name is not ours
          if (files.removeFile(dir + item.name).failed()) left = true;
        }
      }
      if (!left) return;
      if (pass + 1 < kCleanupPasses && clock->sleep(stop_, kCleanupPause)) return;
    }
  });
}

OldBinaryCleanup::~OldBinaryCleanup() {
  stop_.raise();
  join();
}

void OldBinaryCleanup::join() {
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<OldBinaryCleanup> cleanupOldBinary(platform::Files& files, const std::string& programPath,
                                                   std::shared_ptr<WaitClock> clock) {
  return std::make_unique<OldBinaryCleanup>(files, programPath, std::move(clock));
}

}  // namespace tarnlink::engine
