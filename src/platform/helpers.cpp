// The portable rules of the helper's and the settings window's processes (see helpers.hpp).
#include "platform/helpers.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/path.hpp"
#include "base/text.hpp"

namespace tarnlink::platform {

std::unique_ptr<SessionLock> takeWithRetries(const std::function<std::unique_ptr<SessionLock>()>& take, int attempts,
                                             const std::function<void()>& pause) {
  for (int i = 0; i < attempts; ++i) {
    if (i > 0 && pause) pause();
    if (auto lock = take()) return lock;
  }
  return nullptr;
}

std::string serviceVersion(sys::Registry& reg) {
  return sys::regReadString(reg, sys::RegRoot::LocalMachine, kServiceKey, "Version");
}

std::string programForWindows(sys::Registry& reg, const std::function<bool(const std::string&)>& exists,
                              const std::string& serviceExe, const std::string& currentProgram) {
  if (!serviceVersion(reg).empty() && !serviceExe.empty() && exists(serviceExe)) return serviceExe;
  return currentProgram;
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::u8path(path), ec);
}

std::string programForWindows(sys::Registry& reg, sys::Locations& loc) {
  return programForWindows(reg, fileExists, loc.serviceExe(), loc.currentProgramFile());
}

bool isWebAddress(std::string_view url) {
  auto startsFold = [&](std::string_view prefix) {
    return url.size() > prefix.size() && equalFold(url.substr(0, prefix.size()), prefix);
  };
  // Control characters and spaces have no place in an address and could split a command line.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; })) return false;
  return startsFold("http://") || startsFold("https://");
}

void openSettingsWindowWith(const std::string& url, const std::string& program,
                            const std::function<Error(const std::string&, const std::vector<std::string>&)>& start,
                            const std::function<void(const std::string&)>& shellOpen) {
  if (!program.empty() && start && start(program, {"--window", url}).ok()) return;
  if (shellOpen) shellOpen(url);
}

WindowRect settingsWindowRect(uint32_t dpi, const WorkArea& area) {
  if (dpi == 0) dpi = 96;
  int32_t areaW = std::max(0, area.right - area.left), areaH = std::max(0, area.bottom - area.top);
  WindowRect r;
  r.width = std::min<int32_t>(static_cast<int32_t>(1220 * int64_t(dpi) / 96), areaW);
  r.height = std::min<int32_t>(static_cast<int32_t>(900 * int64_t(dpi) / 96), areaH);
  r.x = area.left + (areaW - r.width) / 2;
  r.y = area.top + (areaH - r.height) / 2;
  return r;
}

namespace {

// Paths read from the Windows registry are Windows paths in both builds.
std::string windowsJoin(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    out += p;
  }
  return cleanWindowsPath(out);
}

constexpr std::string_view kRuntimeClient =
    "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

}  // namespace

std::string webView2DLL(sys::Registry& reg, const std::function<bool(const std::string&)>& exists) {
  const std::array<std::pair<sys::RegRoot, std::string>, 3> keys{{
      {sys::RegRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\" + std::string(kRuntimeClient)},
      {sys::RegRoot::LocalMachine, "SOFTWARE\\" + std::string(kRuntimeClient)},
      {sys::RegRoot::CurrentUser, "Software\\" + std::string(kRuntimeClient)},
  }};
  for (const auto& [root, key] : keys) {
    std::string location = sys::regReadString(reg, root, key, "location");
    std::string pv = sys::regReadString(reg, root, key, "pv");
    if (location.empty() || pv.empty() || pv == "0.0.0.0") continue;
    for (const std::string& dll : {windowsJoin({location, pv, "EBWebView", "x64", "EmbeddedBrowserWebView.dll"}),
                                   windowsJoin({location, pv, "EmbeddedBrowserWebView.dll"})})
      if (exists(dll)) return dll;
  }
  return "";
}

Launch appStyleBrowser(sys::Registry& reg, const std::function<bool(const std::string&)>& exists,
                       const std::string& url) {
  std::string edge = sys::regReadString(reg, sys::RegRoot::LocalMachine,
                                        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", "");
  // App Paths entries are often written with quotes around the path.
  if (edge.size() >= 2 && edge.front() == '"' && edge.back() == '"') edge = edge.substr(1, edge.size() - 2);
  if (edge.empty() || !exists(edge)) return {};
  return {edge, {"--app=" + url, "--window-size=1220,900"}};
}

void openAppStyleBrowser(sys::Registry& reg, const std::function<bool(const std::string&)>& exists,
                         const std::string& url,
                         const std::function<Error(const std::string&, const std::vector<std::string>&)>& start,
                         const std::function<void(const std::string&)>& shellOpen) {
  Launch edge = appStyleBrowser(reg, exists, url);
  if (!edge.program.empty() && start && start(edge.program, edge.args).ok()) return;
  if (shellOpen) shellOpen(url);
}

bool windowHandOverDue(const std::string& version, const std::string& own, std::string& handedOver) {
  if (version.empty() || version == own || version == handedOver) return false;
  handedOver = version;
  return true;
}

}  // namespace tarnlink::platform
