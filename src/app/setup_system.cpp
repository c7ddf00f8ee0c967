#include "app/setup_system.hpp"

#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "config/process.hpp"
#include "engine/cursors.hpp"
#include "platform/httpclient.hpp"
#include "platform/os.hpp"
#include "platform/platform.hpp"
#include "platform/service.hpp"

namespace tarnlink::app {

InstallLocations InstallLocations::from(sys::Locations& loc) {
  const sys::InstallPaths p = loc.paths();
  InstallLocations l;
  l.serviceInstallDir = p.serviceInstallDir;
  l.serviceExe = p.serviceExe;
  l.machineDataDir = loc.machineDataDir();
  l.installDir = p.installDir;
  l.installedExe = p.installedExe;
  l.startMenuShortcut = p.startMenuShortcut;
  l.allUsersShortcut = p.allUsersShortcut;
  const std::string roaming = loc.appDataFolder();
  l.userDataDir = roaming.empty() ? std::string() : joinPath({roaming, "Tarnlink"});
  return l;
}

bool removableInstallFolder(const std::string& folder) {
  if (folder.empty() || folder.find_first_of("\"%") != std::string::npos || !isAbsolutePath(folder)) return false;
  const std::string clean = cleanPath(folder);
  const size_t sep = clean.find_last_of(os::isWindows() ? "\\" : "/");
  if (sep == std::string::npos) return false;
  // The last element must be the folder's own name; a root ("C:\", "/", "\\server\share") has none.
  std::string_view last = std::string_view(clean).substr(sep + 1);
  if (!equalFold(last, "Tarnlink")) return false;
  if (os::isWindows() && clean.rfind("\\\\", 0) == 0) {
    // \\server\share\Tarnlink at the least: two separators after the leading pair.
    size_t n = 0;
    for (size_t i = 2; i < clean.size(); ++i) n += clean[i] == '\\';
    if (n < 2) return false;
  }
  return true;
}

Error startCmd(sys::ChildTools& tools, const std::string& command) {
  return tools.startDetachedCommandLine("cmd.exe", "cmd.exe /C " + command);
}

namespace {

// This machine, through the platform's child tools, registry, locations and service control.
class MachineSetup final : public SetupSystem {
 public:
  explicit MachineSetup(platform::Platform& plat) : plat_(plat) {}

  InstallLocations locations() override { return InstallLocations::from(*plat_.locations); }
  std::string programFile() override { return plat_.locations->currentProgramFile(); }
  sys::Registry& registry() override { return *plat_.registry; }
  platform::Files& files() override { return *plat_.files; }

  sys::ChildTools& tools() override { return *plat_.tools; }

  int serviceState() override { return int(plat_.services->serviceState()); }
  bool waitServiceState(int state, std::chrono::milliseconds limit) override {
    return sys::waitServiceState(*plat_.services, uint32_t(state), limit);
  }
  bool startServiceNow() override { return sys::startServiceNow(*plat_.services); }

  void restoreSystemCursors() override {
    // The marker of an engine run for this user (removal runs as the user, not as the service).
    engine::restoreSystemCursors(*plat_.cursors, config::dataDir(plat_, Role::User));
  }
  void openSettingsWindow(const std::string& url) override { plat_.ui->openSettingsWindow(url); }

  bool ping(int port, std::chrono::milliseconds limit) override {
    platform::HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/__tarnlink/ping", port);
    req.timeout = limit;
    req.maxBody = 256;
    req.followRedirects = false;
    return plat_.http->request(req).has_value();
  }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  std::string today() override {
    std::time_t t = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    return fmt::format("{:04d}{:02d}{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  }

 private:
  platform::Platform& plat_;
};

}  // namespace

std::unique_ptr<SetupSystem> systemSetup(platform::Platform& plat) { return std::make_unique<MachineSetup>(plat); }

}  // namespace tarnlink::app
