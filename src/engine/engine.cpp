#include "engine/engine.hpp"

#include <filesystem>
#include <thread>

#include "base/log.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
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
#include "http/local.hpp"
#include "net/net.hpp"
#include "platform/os.hpp"
#include "platform/system.hpp"

namespace tarnlink::engine {

namespace {

constexpr uint32_t kMbIconError = 16;

bool hasFlag(const std::vector<std::string>& args, std::string_view f) {
  for (auto& a : args)
    if (a == f) return true;
  return false;
}

std::string flagValue(const std::vector<std::string>& args, std::string_view f) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == f) return args[i + 1];
  return {};
}

// The dashboard's update check and install run on the Updater (as background tasks of the route).
http::ApiServices updateServices(http::ApiServices s, const std::shared_ptr<Updater>& updater) {
  std::weak_ptr<Updater> w = updater;
  s.checkUpdate = [w](bool user) {
    if (auto u = w.lock()) u->checkUpdate(user);
  };
  s.installUpdate = [w] {
    if (auto u = w.lock()) (void)u->installUpdate();  // its refusals change nothing and are not shown
  };
  return s;
}

}  // namespace

EngineOptions engineOptions(const std::vector<std::string>& args, bool agent) {
  EngineOptions o;
  o.agent = agent;
  o.desktop = flagValue(args, "--desktop");
  o.updated = hasFlag(args, "--updated");
  o.installed = hasFlag(args, "--installed");
  o.background = hasFlag(args, "--background");
  o.listenAddress = flagValue(args, "--listen");
  o.dataDir = flagValue(args, "--data-dir");
  return o;
}

std::string portInUseMessage(int port, const Error& err, const std::string& settingsPath) {
  return fmt::format(
      "{} could not start because port {} is already in use by another program.\n\nIf you have another copy "
      "running, close it first. Otherwise edit \"port\" in:\n{}\n\n({})",
      kAppName, port, settingsPath, err.text());
}

int runEngine(const EngineOptions& o) {
  std::unique_ptr<platform::PlatformHost> host;
  platform::Platform plat;
  if (o.platform) {
    plat = *o.platform;
  } else {
    host = platform::makePlatform();
    plat = host->platform;
  }
  std::string dir = o.dataDir.empty() ? config::dataDir() : o.dataDir;
  if (!o.dataDir.empty()) {
    // Settings hold the security key: the folder is the user's alone, like the default one.
    std::error_code ec;
    if (std::filesystem::create_directories(std::filesystem::u8path(dir), ec) && !os::isWindows())
      std::filesystem::permissions(std::filesystem::u8path(dir), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
  }
  const std::string settingsPath = sys::joinPath({dir, "config.json"});

  // 1. Log, old program file.
  logger().open(dir);
  std::unique_ptr<OldBinaryCleanup> oldBinary;
  if (plat.files) oldBinary = cleanupOldBinary(*plat.files, resolvedProgramPath());

  // 2-3. One engine per session.
  const bool agent = o.agent;
  const bool wait = agent || o.updated || o.installed;
  if (!plat.process->acquireSingleInstance(wait, dir)) {
    if (agent) return 0;
    config::Config c = config::loadConfig(settingsPath);
    plat.ui->openSettingsWindow(fmt::format("http://127.0.0.1:{}/", c.Port));
    return 0;
  }
  // Cursors left blank by an earlier run. Only the holder of the lock may repair them: while
  // another engine runs, blank cursors are that engine's, parked while it controls another PC.
  restoreSystemCursors(*plat.cursors, dir);

  if (!os::isWindows()) plat.process->catchTerminate();

  // 4-5. Settings, the App, the start line. The Explorer menu's writer outlives the App's tasks.
  config::Config cfg = config::loadConfig(settingsPath);
  ContextMenu menu(sys::systemRegistry(), sys::notifyAssociationsChanged);
  std::unique_ptr<App> app = newApp(cfg, plat, dir);
  installClipboardSharing(*app);
  installFileTransfer(*app);
  logf("{} {} starting as {}{}", kAppName, kVersion, cfg.MachineName,
       agent ? " (service, " + o.desktop + " desktop)" : std::string());

  // 6. The shared TCP port, exclusively; retried for 16 s when waiting for an old engine to go.
  std::shared_ptr<net::Listener> listener;
  for (int attempt = 0;; ++attempt) {
    auto l = net::listen(o.listenAddress, uint16_t(cfg.Port));
    if (l) {
      listener = std::move(*l);
      break;
    }
    if (wait && attempt < 31) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    logf("Listen failed: {}", l.error().text());
    if (!agent) plat.ui->messageBox(kAppName, portInUseMessage(cfg.Port, l.error(), settingsPath), kMbIconError);
    if (!os::isWindows()) plat.process->releaseSingleInstance();
    return 2;
  }

  // 7. The acceptor sorts each connection into peer or local HTTP client; the hand-over listener
  //    feeds the local HTTP server (10 s for each request head).
  std::shared_ptr<PeerNetwork> peerNet = startPeerNetwork(*app, listener);
  attachNotify(*app);
  installTrayIcon(*app);
  installDropZone(*app);
  auto updater = std::make_shared<Updater>(*app, defaultUpdateEnv(*app));
  app->ext.checkUpdate = [w = std::weak_ptr<Updater>(updater)](App&, bool user) {
    if (auto u = w.lock()) u->checkUpdate(user);
  };
  http::ApiServices services = updateServices(http::engineServices(*app), updater);
  services.updateContextMenu = [a = app.get(), m = &menu] { updateContextMenu(*a, *m); };
  http::LocalServer httpd(*app, std::move(services));
  std::shared_ptr<ChanListener> chan = peerNet->chan;
  httpd.start([chan] { return chan->acceptStream(); }, [chan] { chan->Close(); });
  // 8. Nobody else may answer on the port.
  if (std::string other = http::portOwnerCheck(cfg.Port, cfg.ID); !other.empty()) {
    logf("Port {} conflict: answered by {}", cfg.Port, other);
    if (!agent) plat.ui->messageBox(kAppName, http::portConflictMessage(other, cfg.Port, settingsPath), kMbIconError);
    app->shutdown();
    listener->close();
    httpd.stop();
    if (!os::isWindows()) plat.process->releaseSingleInstance();
    return 2;
  }

  // 9. Discovery's UDP socket on the same port number.
  std::shared_ptr<net::UdpSocket> udp;
  if (auto u = net::bindUdp(o.listenAddress, uint16_t(cfg.Port))) {
    udp = std::shared_ptr<net::UdpSocket>(std::move(*u));
    startDiscovery(*app, udp);
  } else {
    logf("Discovery disabled (UDP {} unavailable): {}", cfg.Port, u.error().text());
  }

  // 10. This PC's monitors.
  {
    geom::Desk d = app->enumMonitors();
    std::lock_guard lk(app->mu);
    app->localDesk = std::move(d);
  }

  // 11. Background tasks, in this order: the Explorer menu, deskLoop, [network] dialLoop,
  //     cursorWorker, updateLoop.
  App* a = app.get();
  app->tasks.spawn([a, m = &menu] { updateContextMenu(*a, *m); });
  app->tasks.spawn([a] { a->deskLoop(); });
  startDialLoop(peerNet);
  app->tasks.spawn([a] { a->cursorWorker(); });
  app->tasks.spawn([updater] { updater->updateLoop(); });
  if (!os::isWindows()) {
    // The native node ends on SIGINT or SIGTERM like on a quit from the tray. Until the loop
    // runs the request is repeated, so a signal that came early is not lost.
    app->tasks.spawn([a] {
      while (!a->quit.waitFor(std::chrono::milliseconds(100)))
        if (a->plat.process->terminateRequested()) a->requestQuit();
    });
  }

  // 12. The tray window: the engine's mailbox on this thread; then the drop-zone window.
  auto mail = [a](uint32_t msg, uintptr_t wParam, intptr_t lParam) { handleMail(*a, msg, wParam, lParam); };
  if (Error e = plat.ui->createTrayWindow(!agent, mail)) logf("Could not create the tray window: {}", e.text());
  createDropZoneWindow(*app);
  {
    std::lock_guard lk(app->mu);
    app->trayHwnd = plat.ui->trayWindow();
  }

  // 13. [service] agent only: watchAgentStop, watchDesktop(o.desktop), trayHelperLoop.

  // 14-15. Priority, then the hooks.
  plat.process->boostResponsiveness();
  std::function<void()> removeHooks;
  if (auto h = plat.input->installHooks(*app)) {
    removeHooks = std::move(*h);
  } else {
    logf("Could not install input hooks: {}", h.error().text());
    if (!agent)
      plat.ui->messageBox(kAppName, "Could not start mouse/keyboard capture: " + h.error().text(), kMbIconError);
  }

  // 16. [tray, http] not for an agent: the "updated"/"installed" balloons and openDashboard()
  //     unless --background.
  if (!agent) {
    if (o.updated && app->ext.notify) {
      app->ext.notify(*app, "Tarnlink updated", std::string("Now running version ") + kVersion + ".");
    } else if (o.installed && app->ext.notify) {
      app->ext.notify(*app, "Tarnlink is installed",
                      "It lives in your system tray. Set up your other PCs with the same security key.");
    }
    if (!o.updated && (o.installed || !o.background)) openDashboard(*app);
  }

  if (o.started) o.started(*app);

  // 17. The message loop; hook and window procedures run here.
  plat.ui->runLoop();

  // Shutdown, in order.
  logf("Shutting down");
  if (removeHooks) removeHooks();
  app->forceLocal();
  app->releaseInjected();
  {
    std::lock_guard lk(app->mu);
    app->trayHwnd = 0;
  }
  plat.ui->destroyTrayWindow();
  app->shutdown();
  app->cursorState->restore();
  closeAllPeers(*app);
  listener->close();
  httpd.stop();  // closes the hand-over listener
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  int code;
  {
    std::lock_guard lk(app->mu);
    code = app->exitCode;
  }
  if (udp) udp->close();
  app->tasks.stop();
  // The Windows mutex stays open until the process ends; the headless lock is let go so that a
  // test can start the next engine in the same process.
  if (!os::isWindows()) plat.process->releaseSingleInstance();
  return code;
}

}  // namespace tarnlink::engine
