#include "app/setup_system.hpp"

#include "config/config.hpp"
#include "platform/os.hpp"

namespace tarnlink::app {

InstallLocations InstallLocations::fromSystem() {
  InstallLocations l;
  l.serviceInstallDir = sys::serviceInstallDir();
  l.serviceExe = sys::serviceExe();
  l.machineDataDir = config::machineDataDir();
  l.installDir = sys::installDir();
  l.installedExe = sys::installedExe();
  l.startMenuShortcut = sys::startMenuShortcut();
  l.allUsersShortcut = sys::allUsersShortcut();
  std::string roaming = os::getEnv("APPDATA").value_or("");
  if (roaming.empty()) roaming = os::userConfigDir();
  l.userDataDir = roaming.empty() ? std::string() : sys::joinPath({roaming, "Tarnlink"});
  return l;
}

namespace {

// A rooted path of the build's file system: a drive and a separator or a UNC share on Windows, a
// leading "/" natively.
bool absolute(std::string_view p) {
  if (!os::isWindows()) return !p.empty() && p[0] == '/';
  bool drive = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
               (p[2] == '\\' || p[2] == '/');
  bool unc = p.size() >= 3 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
  return drive || unc;
}

}  // namespace

bool removableInstallFolder(const std::string& folder) {
  if (folder.empty() || folder.find_first_of("\"%") != std::string::npos || !absolute(folder)) return false;
  const std::string clean = sys::cleanPath(folder);
  const size_t sep = clean.find_last_of(os::isWindows() ? "\\" : "/");
  if (sep == std::string::npos) return false;
  // The last element must be the folder's own name; a root ("C:\", "/", "\\server\share") has none.
  std::string_view last = std::string_view(clean).substr(sep + 1);
  if (!sys::equalFold(last, "Tarnlink")) return false;
  if (os::isWindows() && clean.rfind("\\\\", 0) == 0) {
    // \\server\share\Tarnlink at the least: two separators after the leading pair.
    size_t n = 0;
    for (size_t i = 2; i < clean.size(); ++i) n += clean[i] == '\\';
    if (n < 2) return false;
  }
  return true;
}

}  // namespace tarnlink::app
