#include "app/engine_mode.hpp"

#include <filesystem>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "base/path.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "config/process.hpp"
#include "engine/agent.hpp"
#include "engine/app.hpp"
#include "engine/clipboard.hpp"
#include "engine/contextmenu.hpp"
#include "engine/cursors.hpp"
#include "engine/discovery.hpp"
#include "engine/dropzone.hpp"
#include "engine/events.hpp"
#include "engine/peers.hpp"
#include "engine/receive.hpp"
#include "engine/tray.hpp"
#include "engine/update.hpp"
#include "http/api.hpp"
#include "http/local.hpp"
#include "net/net.hpp"
#include "platform/files.hpp"
#include "platform/service.hpp"
#include "platform/system.hpp"
#include "update/manifest.hpp"

namespace tarnlink::app {

using engine::App;

namespace {

constexpr uint32_t kMbIconError = 16;

// The API's services as this engine offers them: the defaults, plus closing the peers, the
// settings file in the App's data folder and the received-files folder.
http::ApiServices engineServices(App& app) {
  http::ApiServices s = http::defaultServices(app.plat);
  App* a = &app;
  s.closeAllPeers = [a] { engine::closeAllPeers(*a); };
  if (!app.dataDir.empty()) {
    std::string path = joinPath({app.dataDir, "config.json"});
    s.saveConfig = [path, files = app.plat.files](const config::Config& c) { return config::saveConfig(*files, c, path); };
  }
  s.signedBuild = !update::releasePublicKey().empty();
  s.openReceived = [a] {
    if (!a->plat.files) return;
    std::string root = engine::receiveRoot(*a);  // Downloads\Tarnlink of the signed-in user
    if (root.empty()) return;                    // nobody signed in: the reply is ok all the same
    if (Error e = a->plat.files->makeDirs(root); e.failed()) logf("Could not create {}: {}", root, e.text());
    // An agent (the system account) shows it in the signed-in user's own Explorer.
    if (a->role != Role::Agent)
      a->plat.files->openFolder(root, {});
    else if (a->plat.services)
      sys::openFolderInSession(*a->plat.services, root, {});
  };
  return s;
}

// One run of the engine, from start-up to the end of the shutdown. Each step of the start-up is a
// method of its own, called in order by run(); a step that ends the run early says so by its
// return value.
class EngineRun {
 public:
  explicit EngineRun(const EngineOptions& o) : o_(o) {}
  int run();

 private:
  void choosePlatform();
  bool openDataFolder();
  bool becomeTheOnlyEngine();
  void repairBlankCursors();
  void createApp();
  bool listenOnPort();
  void startPeersAndLocalServer();
  bool portIsOurs();
  void startDiscovery();
  void readMonitors();
  void startBackgroundTasks();
  void createMailbox();
  void startAgentTasks();
  void installHooks();
  void greetTheUser();
  int shutDown();
  // Ends a run that stopped before the message loop, with `code`.
  int endEarly(int code);

  const EngineOptions& o_;
  std::unique_ptr<platform::PlatformHost> host_;
  platform::Platform plat_;
  std::string dir_;
  std::string settingsPath_;
  // An agent, or an engine started by the installer or an update, waits for the engine it
  // replaces to let go of the session and the port.
  bool waitForOld_ = false;
  // The platform delivers requests to end the process (SIGINT, SIGTERM natively).
  bool terminateRequests_ = false;
  config::Config cfg_;
  // What the user is told about a settings file that could not be used as it stood.
  std::string settingsNotice_;
  // Removes the program file an update left behind, once nothing holds it any more.
  std::unique_ptr<engine::OldBinaryCleanup> oldBinary_;
  // The Explorer menu's writer outlives the App's tasks.
  std::optional<engine::ContextMenu> menu_;
  std::unique_ptr<App> app_;
  std::shared_ptr<net::Listener> listener_;
  std::shared_ptr<engine::PeerNetwork> peerNet_;
  std::shared_ptr<engine::Updater> updater_;
  std::optional<http::LocalServer> httpd_;
  std::shared_ptr<net::UdpSocket> udp_;
  std::function<void()> removeHooks_;
};

int EngineRun::run() {
  choosePlatform();
  if (!openDataFolder()) return endEarly(kExitDataFolder);
  if (!becomeTheOnlyEngine()) return 0;
  repairBlankCursors();
  createApp();
  if (!listenOnPort()) return endEarly(kExitPortUnusable);
  startPeersAndLocalServer();
  if (!portIsOurs()) return endEarly(kExitPortUnusable);
  startDiscovery();
  readMonitors();
  startBackgroundTasks();
  createMailbox();
  startAgentTasks();
  installHooks();
  greetTheUser();
  if (o_.started) o_.started(*app_);
  // Hook and window procedures run here until a quit is requested.
  plat_.ui->runLoop();
  return shutDown();
}

void EngineRun::choosePlatform() {
  if (o_.platform) {
    plat_ = *o_.platform;
  } else {
    host_ = platform::makePlatform();
    plat_ = host_->platform;
  }
}

// The data folder, the log in it, and the program file an update left behind. A folder that
// cannot be written ends the run: nothing could be saved there, not even the session's lock.
bool EngineRun::openDataFolder() {
  dir_ = o_.dataDir.empty() ? config::dataDir(plat_, o_.role) : o_.dataDir;
  // Settings hold the security key: a folder made here is the user's alone, like the default one.
  std::error_code ec;
  if (!o_.dataDir.empty() && !std::filesystem::exists(std::filesystem::u8path(dir_), ec))
    (void)plat_.files->makePrivateDirs(dir_);  // a failure shows in the check that follows
  settingsPath_ = joinPath({dir_, "config.json"});
  if (Error e = plat_.files->checkWritableFolder(dir_); e.failed()) {
    std::string text = fmt::format("Cannot write to {}: {}", dir_, e.text());
    // An agent shows no box; the line reaches whoever reads its output.
    if (o_.agent())
      logf("{}", text);
    else
      plat_.ui->messageBox(kAppName, text, kMbIconError);
    return false;
  }
  logger().open(dir_);
  for (const auto& arg : o_.unknownArgs) logf("Ignoring unknown option \"{}\" (--help lists the options)", arg);
  if (plat_.files) oldBinary_ = engine::cleanupOldBinary(*plat_.files, engine::resolvedProgramPath(*plat_.locations, *plat_.files));
  return true;
}

// One engine per session. When another one runs, the user is shown its dashboard instead (an
// agent just ends).
bool EngineRun::becomeTheOnlyEngine() {
  waitForOld_ = o_.agent() || o_.updated || o_.installed;
  if (plat_.process->acquireSingleInstance(waitForOld_, dir_)) return true;
  if (!o_.agent()) {
    config::Config c = config::loadConfig(*plat_.files, settingsPath_);
    const std::string url = fmt::format("http://127.0.0.1:{}/", c.Port);
    plat_.ui->consoleLine(fmt::format("{} is already running: {}", kAppName, url));
    plat_.ui->openSettingsWindow(url);
  }
  return false;
}

// Cursors left blank by an earlier run. Only the holder of the lock may repair them: while another
// engine runs, blank cursors are that engine's, parked while it controls another PC.
void EngineRun::repairBlankCursors() { engine::restoreSystemCursors(*plat_.cursors, dir_); }

// The settings, the App with its clipboard and file-transfer parts, and the start line.
void EngineRun::createApp() {
  terminateRequests_ = plat_.process->catchTerminate();
  cfg_ = config::loadConfig(*plat_.files, settingsPath_, &settingsNotice_);
  menu_.emplace(*plat_.registry, [tools = plat_.tools] { tools->notifyAssociationsChanged(); });
  app_ = engine::newApp(cfg_, plat_, dir_, o_.role);
  {
    base::MutexLock lk(app_->mu);
    app_->settingsNotice = settingsNotice_;
  }
  engine::installClipboardSharing(*app_);
  engine::installFileTransfer(*app_);
  logf("{} {} starting as {}{}", kAppName, kVersion, cfg_.MachineName,
       o_.agent() ? " (service, " + o_.desktop + " desktop)" : std::string());
}

// The shared TCP port, exclusively; retried for 16 s when waiting for an old engine to go.
bool EngineRun::listenOnPort() {
  for (int attempt = 0;; ++attempt) {
    auto l = net::listen(o_.listenAddress, uint16_t(cfg_.Port));
    if (l) {
      listener_ = std::move(*l);
      return true;
    }
    if (waitForOld_ && attempt < 31) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    logf("Listen failed: {}", l.error().text());
    if (!o_.agent())
      plat_.ui->messageBox(kAppName, listenFailedMessage(cfg_.Port, o_.listenAddress, l.error(), settingsPath_),
                           kMbIconError);
    return false;
  }
}

// The acceptor sorts each connection into peer or local HTTP client; the hand-over listener feeds
// the local HTTP server (10 s for each request head).
void EngineRun::startPeersAndLocalServer() {
  peerNet_ = engine::startPeerNetwork(*app_, listener_);
  engine::attachNotify(*app_);
  engine::installTrayIcon(*app_);
  engine::installDropZone(*app_);
  updater_ = std::make_shared<engine::Updater>(*app_, engine::defaultUpdateEnv(*app_));
  app_->updates = updater_;
  http::ApiServices services = engineServices(*app_);
  services.updateContextMenu = [a = app_.get(), m = &*menu_] { engine::updateContextMenu(*a, *m); };
  httpd_.emplace(*app_, std::move(services));
  std::shared_ptr<engine::ChanListener> chan = peerNet_->chan;
  httpd_->start([chan] { return chan->acceptStream(); }, [chan] { chan->Close(); });
}

// Nobody else may answer on the port (another program bound to a more specific address).
bool EngineRun::portIsOurs() {
  std::string other = http::portOwnerCheck(cfg_.Port, cfg_.ID);
  if (other.empty()) return true;
  logf("Port {} conflict: answered by {}", cfg_.Port, other);
  if (!o_.agent())
    plat_.ui->messageBox(kAppName, http::portConflictMessage(other, cfg_.Port, settingsPath_), kMbIconError);
  app_->raiseQuit();
  listener_->close();
  httpd_->stop();
  return false;
}

// Discovery's UDP socket on the same port number.
void EngineRun::startDiscovery() {
  if (auto u = net::bindUdp(o_.listenAddress, uint16_t(cfg_.Port))) {
    udp_ = std::shared_ptr<net::UdpSocket>(std::move(*u));
    engine::startDiscovery(*app_, udp_);
  } else {
    logf("Discovery disabled (UDP {} unavailable): {}", cfg_.Port, u.error().text());
  }
}

void EngineRun::readMonitors() {
  geom::Desk d = app_->enumMonitors();
  base::MutexLock lk(app_->mu);
  app_->localDesk = std::move(d);
}

// The Explorer menu, the desk loop, the dial loop, the cursor worker, the update loop and, where
// the platform delivers them, the watch for requests to end.
void EngineRun::startBackgroundTasks() {
  App* a = app_.get();
  a->tasks.spawn([a, m = &*menu_] { engine::updateContextMenu(*a, *m); });
  a->tasks.spawn([a] { a->deskLoop(); });
  engine::startDialLoop(peerNet_);
  a->tasks.spawn([a] { a->cursorWorker(); });
  a->tasks.spawn([u = updater_] { u->updateLoop(); });
  if (terminateRequests_) {
    // The native node ends on SIGINT or SIGTERM like on a quit from the tray. The wait sleeps
    // until a signal comes or the engine ends; then, until the loop runs, the request is repeated,
    // so a signal that came early is not lost.
    a->tasks.spawn([a] {
      if (!a->plat.process->waitTerminate()) return;
      do a->requestQuit();
      while (!a->quit.waitFor(std::chrono::milliseconds(100)));
    });
  }
}

// The tray window: the engine's mailbox on this thread; then the drop-zone window.
void EngineRun::createMailbox() {
  App* a = app_.get();
  auto mail = [a](uint32_t msg, uintptr_t wParam, intptr_t lParam) { engine::handleMail(*a, msg, wParam, lParam); };
  if (Error e = plat_.ui->createTrayWindow(!o_.agent(), mail); e.failed()) logf("Could not create the tray window: {}", e.text());
  engine::createDropZoneWindow(*app_);
  base::MutexLock lk(app_->mu);
  app_->trayHwnd = plat_.ui->trayWindow();
}

// An agent ends on the service's stop or a change of input desktop, and keeps the tray helper
// running in the user's session.
void EngineRun::startAgentTasks() {
  if (!o_.agent()) return;
  engine::watchAgentStop(*app_);
  engine::watchDesktop(*app_, o_.desktop);
  engine::startTrayHelperLoop(*app_);
}

// Priority first, then the hooks, so the hook thread is never starved.
void EngineRun::installHooks() {
  plat_.process->boostResponsiveness();
  if (auto h = plat_.input->installHooks(*app_)) {
    removeHooks_ = std::move(*h);
  } else {
    logf("Could not install input hooks: {}", h.error().text());
    if (!o_.agent())
      plat_.ui->messageBox(kAppName, "Could not start mouse/keyboard capture: " + h.error().text(), kMbIconError);
  }
}

// Not for an agent: the "updated" or "installed" balloon, the dashboard unless --background, and
// its address on the terminal. For every engine: the notice about a settings file that could not
// be used, last, so that it is the balloon left showing.
void EngineRun::greetTheUser() {
  App& a = *app_;
  engine::Notifier* n = a.notifier.get();
  if (!o_.agent() && o_.updated && n) {
    n->notify("Tarnlink updated", std::string("Now running version ") + kVersion + ".");
  } else if (!o_.agent() && o_.installed && n) {
    n->notify("Tarnlink is installed", "It lives in your system tray. Set up your other PCs with the same security key.");
  }
  if (!settingsNotice_.empty() && n) n->notify("Tarnlink settings", settingsNotice_);
  if (o_.agent()) return;
  if (!o_.updated && (o_.installed || !o_.background)) engine::openDashboard(a);
  std::string line = "Dashboard: " + engine::dashboardURL(a);
  if (terminateRequests_) line += " (Ctrl+C stops it)";
  plat_.ui->consoleLine(line);
}

// The shutdown, in order: input first (nothing stays held or hidden), then the window, the
// peers, the port and the local server, the background tasks, and the session's lock.
int EngineRun::shutDown() {
  logf("Shutting down");
  if (removeHooks_) removeHooks_();
  app_->forceLocal();
  app_->releaseInjected();
  {
    base::MutexLock lk(app_->mu);
    app_->trayHwnd = 0;
  }
  plat_.ui->destroyTrayWindow();
  app_->raiseQuit();
  app_->cursorState->restore();
  // What the shutdown queued for the peers still goes out; then the port and every connection
  // are closed, and the shutdown goes on once their tasks have ended.
  peerNet_->close();
  httpd_->stop();
  int code;
  {
    base::MutexLock lk(app_->mu);
    code = app_->exitCode;
  }
  if (udp_) udp_->close();
  if (terminateRequests_) plat_.process->stopTerminateWait();
  app_->tasks.stop();
  plat_.process->engineEnded();
  return code;
}

int EngineRun::endEarly(int code) {
  plat_.process->engineEnded();
  return code;
}

}  // namespace

EngineOptions engineOptions(const Args& args, Role role) {
  EngineOptions o;
  o.role = role;
  o.desktop = args.value("--desktop");
  o.updated = args.has("--updated");
  o.installed = args.has("--installed");
  o.background = args.has("--background");
  o.listenAddress = args.value("--listen");
  o.dataDir = args.value("--data-dir");
  o.unknownArgs = unknownArgs(args);
  return o;
}

std::string portInUseMessage(int port, const Error& err, const std::string& settingsPath) {
  return fmt::format(
      "{} could not start because port {} is already in use by another program.\n\nIf you have another copy "
      "running, close it first. Otherwise edit \"port\" in:\n{}\n\n({})",
      kAppName, port, settingsPath, err.text());
}

std::string listenFailedMessage(int port, const std::string& address, const Error& err, const std::string& settingsPath) {
  if (err.is(net::ErrAddrInUse)) return portInUseMessage(port, err, settingsPath);
  if (!address.empty())
    return fmt::format("{} could not start because it cannot listen on {} port {}.\n\nCheck the address given "
                       "with --listen.\n\n({})",
                       kAppName, address, port, err.text());
  return fmt::format("{} could not start because it cannot listen on port {}.\n\nTo use another port, edit "
                     "\"port\" in:\n{}\n(use the same port on all your PCs)\n\n({})",
                     kAppName, port, settingsPath, err.text());
}

int runEngine(const EngineOptions& opts) {
  EngineRun run(opts);
  return run.run();
}

}  // namespace tarnlink::app
