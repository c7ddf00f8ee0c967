// The portable rules of the service queries and of programs started in the user's session.
#include "platform/service.hpp"

#include "platform/os.hpp"
#include "platform/system.hpp"

namespace tarnlink::sys {

namespace {
constexpr std::chrono::milliseconds kStatePoll{300};
constexpr std::chrono::seconds kStartWait{15};
}  // namespace

bool waitServiceState(ServiceControl& sc, uint32_t state, std::chrono::milliseconds timeout) {
  const auto deadline = sc.now() + timeout;
  for (;;) {
    if (sc.serviceState() == state) return true;
    if (sc.now() >= deadline) return false;
    sc.sleepFor(kStatePoll);
  }
}

bool startServiceNow(ServiceControl& sc) {
  sc.startService();
  return waitServiceState(sc, kServiceRunning, kStartWait);
}

std::string explorerPath() {
  std::string root = os::getEnv("SystemRoot").value_or("");
  if (root.empty()) root = "C:\\Windows";
  return root + "\\explorer.exe";
}

std::string openFolderCommandLine(const std::string& explorer, const std::string& folder,
                                  const std::vector<std::string>& files) {
  if (files.size() == 1) return "\"" + explorer + "\" /select,\"" + files[0] + "\"";
  return "\"" + explorer + "\" \"" + folder + "\"";
}

void openFolderInSession(ServiceControl& sc, const std::string& folder, const std::vector<std::string>& files) {
  const std::string explorer = explorerPath();
  sc.launchInUserSession(explorer, openFolderCommandLine(explorer, folder, files), "");
}

std::string trayHelperCommandLine(const std::string& program) { return "\"" + program + "\" --tray"; }

std::string folderOf(std::string_view path) {
  size_t i = path.find_last_of("\\/");
  if (i == std::string_view::npos) return ".";
  return std::string(path.substr(0, i));
}

void ensureTrayHelper(ServiceControl& sc, const std::string& installedProgram) {
  sc.launchInUserSession(installedProgram, trayHelperCommandLine(installedProgram), folderOf(installedProgram));
}

}  // namespace tarnlink::sys
