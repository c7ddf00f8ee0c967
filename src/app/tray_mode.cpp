#include <chrono>
#include <thread>

#include "app/desktop_modes.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "desktop/tray_helper.hpp"
#include "platform/helpers.hpp"
#include "platform/files.hpp"
#include "platform/httpclient.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"

namespace tarnlink::app {

int runTrayHelper(const Args& args, platform::Platform& plat) {
  auto take = [&plat] { return plat.helpers->trySessionLock("Tarnlink.Tray"); };
  // A plain start ends at once beside a running helper; a hand-over waits for the old one to go.
  auto lock = args.has("--wait") ? platform::takeWithRetries(take, 42, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  })
                                 : take();
  if (!lock) return 0;

  platform::Ui* ui = plat.ui;
  platform::Files* files = plat.files;
  sys::ChildTools* tools = plat.tools;
  sys::Registry* registry = plat.registry;
  sys::Locations* locations = plat.locations;
  platform::HttpClient* http = plat.http;

  desktop::HelperEnv env;
  env.port = sys::registryPort(*registry);
  env.handOver = args.has("--wait");
  env.http = [http](const platform::HttpRequest& req) { return http->request(req); };
  env.programForWindows = [registry, locations] { return platform::programForWindows(*registry, *locations); };
  env.start = [tools](const std::string& program, const std::vector<std::string>& args) {
    return tools->startProgram(program, args);
  };
  env.run = [tools](const std::string& program, const std::vector<std::string>& args) {
    return tools->run(program, args);
  };
  env.openSettingsWindow = [ui](const std::string& url) { ui->openSettingsWindow(url); };
  env.showFolder = [files](const std::string& folder, const std::string& item) {
    files->openFolder(folder, item.empty() ? std::vector<std::string>{} : std::vector<std::string>{item});
  };
  env.isFolder = [files](const std::string& p) {
    auto info = files->stat(p, true);
    return info && info->kind == platform::FileKind::Dir;
  };
  env.exists = [files](const std::string& p) { return files->stat(p, true).has_value(); };
  env.messageBox = [ui](const std::string& title, const std::string& text, uint32_t flags) {
    return ui->messageBox(title, text, flags);
  };

  std::unique_ptr<platform::TrayHost> host = plat.helpers->makeTrayHost();
  desktop::TrayHelper helper(*host, env);
  if (Error e = host->create([&helper](uint32_t m) { helper.onIconClick(m); }); e.failed()) {
    logf("Could not create the tray helper's window: {}", e.text());
    return 1;
  }

  base::OneShot stop;  // cuts the poll task's wait short
  std::thread poller([&] {
    for (;;) {
      if (helper.helperPoll() == desktop::TrayHelper::Outcome::Ended) {
        host->postQuit();
        return;
      }
      if (stop.waitFor(std::chrono::seconds(1))) return;
    }
  });
  host->runLoop();
  stop.raise();
  poller.join();
  host->removeIcon();
  helper.joinTasks();
  return 0;
}

}  // namespace tarnlink::app
