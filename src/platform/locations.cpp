// The fixed install locations and the per-user installation test.
#include <string>

#include "base/path.hpp"
#include "platform/os.hpp"
#include "platform/system.hpp"

namespace tarnlink::sys {

namespace {

std::string env(const char* name) { return os::getEnv(name).value_or(""); }

}  // namespace

std::string serviceInstallDir() {
  std::string base = env("ProgramW6432");
  if (base.empty()) base = env("ProgramFiles");
  return joinPath({base, "Tarnlink"});
}

std::string serviceExe() { return joinPath({serviceInstallDir(), "Tarnlink.exe"}); }

std::string installDir() { return joinPath({env("LOCALAPPDATA"), "Programs", "Tarnlink"}); }

std::string installedExe() { return joinPath({installDir(), "Tarnlink.exe"}); }

std::string startMenuShortcut() {
  return joinPath({env("APPDATA"), "Microsoft", "Windows", "Start Menu", "Programs", "Tarnlink.lnk"});
}

std::string allUsersShortcut() {
  return joinPath({env("ProgramData"), "Microsoft", "Windows", "Start Menu", "Programs", "Tarnlink.lnk"});
}

bool installed() { return samePath(os::programFilePath(), installedExe()); }

}  // namespace tarnlink::sys
