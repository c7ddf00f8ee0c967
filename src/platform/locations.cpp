// The fixed install locations from the folder variables and the per-user installation test.
#include <string>

#include "base/path.hpp"
#include "platform/os.hpp"
#include "platform/system.hpp"

namespace tarnlink::sys {

namespace {

std::string env(const char* name) { return os::getEnv(name).value_or(""); }

}  // namespace

FolderVariables folderVariablesFromEnvironment() {
  FolderVariables v;
  v.programW6432 = env("ProgramW6432");
  v.programFiles = env("ProgramFiles");
  v.localAppData = env("LOCALAPPDATA");
  v.appData = env("APPDATA");
  v.programData = env("ProgramData");
  return v;
}

InstallPaths installPathsFrom(const FolderVariables& v) {
  InstallPaths p;
  p.serviceInstallDir = joinPath({v.programW6432.empty() ? v.programFiles : v.programW6432, "Tarnlink"});
  p.serviceExe = joinPath({p.serviceInstallDir, "Tarnlink.exe"});
  p.installDir = joinPath({v.localAppData, "Programs", "Tarnlink"});
  p.installedExe = joinPath({p.installDir, "Tarnlink.exe"});
  p.startMenuShortcut = joinPath({v.appData, "Microsoft", "Windows", "Start Menu", "Programs", "Tarnlink.lnk"});
  p.allUsersShortcut = joinPath({v.programData, "Microsoft", "Windows", "Start Menu", "Programs", "Tarnlink.lnk"});
  return p;
}

std::string Locations::currentProgramFile() { return withoutOldSuffix(programFile()); }

InstallPaths Locations::paths() { return installPathsFrom(folderVariables()); }

std::string Locations::serviceExe() { return paths().serviceExe; }

std::string Locations::appDataFolder() {
  std::string base = env("APPDATA");
  return base.empty() ? os::userConfigDir() : base;
}

bool Locations::installed() { return samePath(programFile(), paths().installedExe); }

}  // namespace tarnlink::sys
