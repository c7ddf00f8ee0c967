#include "engine/checkin.hpp"

#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>

#include "base/version.hpp"
#include "config/process.hpp"
#include "engine/update.hpp"
#include "platform/system.hpp"
#include "update/address.hpp"

namespace tarnlink::engine {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

constexpr std::string_view kCpuKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr std::string_view kBiosKey = "HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr std::string_view kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

}  // namespace

std::string checkinJSON(const Checkin& c) {
  nlohmann::ordered_json sys{{"os", c.Sys.OS},           {"cpu", c.Sys.CPU},     {"cpuVendor", c.Sys.CPUVendor},
                             {"cores", c.Sys.Cores},     {"board", c.Sys.Board}, {"monitors", c.Sys.Monitors}};
  nlohmann::ordered_json usage{{"switches", c.Usage.Switches},           {"filesSent", c.Usage.FilesSent},
                               {"bytesSent", c.Usage.BytesSent},         {"filesReceived", c.Usage.FilesReceived},
                               {"gameLocks", c.Usage.GameLocks},         {"clipSyncs", c.Usage.ClipSyncs}};
  nlohmann::ordered_json j;
  j["id"] = c.ID;
  j["v"] = c.Version;
  j["mode"] = c.Mode;
  j["sys"] = std::move(sys);
  j["machines"] = c.Machines;
  j["online"] = c.Online;
  j["usage"] = std::move(usage);
  j["uptimeMin"] = c.Uptime;
  // Texts from the registry are not always valid UTF-8: replace what is not, never throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string checkinURL(std::string_view updateURL) {
  if (updateURL.find("YOUR-WEBSITE") != std::string_view::npos) return "";
  size_t slash = updateURL.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(updateURL.substr(0, slash + 1)) + "api/checkin";
}

std::string cleanCPU(std::string_view name) {
  static const std::regex kNoise(
      R"(\(R\)|\(TM\)|\bCPU\b|\d+(th|rd|nd|st) Gen |\b\d+-Core Processor\b|\bProcessor\b|with Radeon.*$|@.*$)",
      std::regex::ECMAScript | std::regex::icase);
  std::string replaced = std::regex_replace(std::string(name), kNoise, " ");
  std::istringstream words(replaced);
  std::string out, w;
  while (words >> w) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

std::string vendorOf(std::string_view cpuName, std::string_view vendorID) {
  std::string s = lower(cpuName) + " " + lower(vendorID);
  if (s.find("intel") != std::string::npos) return "Intel";
  if (s.find("amd") != std::string::npos) return "AMD";
  for (const char* arm : {"snapdragon", "qualcomm", "arm"})
    if (s.find(arm) != std::string::npos) return "ARM";
  return "Other";
}

std::string boardMaker(std::string_view manufacturer) {
  static constexpr std::pair<std::string_view, std::string_view> kMakers[] = {
      {"asus", "ASUS"},       {"micro-star", "MSI"},  {"msi", "MSI"},          {"gigabyte", "Gigabyte"},
      {"asrock", "ASRock"},   {"dell", "Dell"},       {"hewlett", "HP"},       {"hp", "HP"},
      {"lenovo", "Lenovo"},   {"acer", "Acer"},       {"biostar", "Biostar"},  {"evga", "EVGA"},
      {"nzxt", "NZXT"},       {"microsoft", "Microsoft"}, {"razer", "Razer"}, {"samsung", "Samsung"}};
  std::string low = lower(manufacturer);
  for (auto [needle, name] : kMakers)
    if (low.find(needle) != std::string::npos) return std::string(name);
  if (manufacturer.empty()) return "Unknown";
  return std::string(manufacturer.substr(0, 40));
}

std::string formatWindowsVersion(uint32_t major, uint32_t build, std::string_view displayVersion) {
  std::string s = (major == 10 && build > 21999) ? std::string("Windows 11") : "Windows " + std::to_string(major);
  if (!displayVersion.empty()) s += " " + std::string(displayVersion);
  return s + " (build " + std::to_string(build) + ")";
}

std::string windowsVersion(sys::Registry& reg, const sys::OsVersion& v) {
  return formatWindowsVersion(v.major, v.build,
                              sys::regReadString(reg, sys::RegRoot::LocalMachine, kVersionKey, "DisplayVersion"));
}

SysInfo collectSysInfo(platform::Platform& plat) {
  sys::Registry& reg = *plat.registry;
  SysInfo s;
  s.OS = windowsVersion(reg, plat.process->osVersion());
  s.CPU = cleanCPU(sys::regReadString(reg, sys::RegRoot::LocalMachine, kCpuKey, "ProcessorNameString"));
  s.CPUVendor = vendorOf(s.CPU, sys::regReadString(reg, sys::RegRoot::LocalMachine, kCpuKey, "VendorIdentifier"));
  s.Cores = plat.process->usableProcessors();
  s.Board = boardMaker(sys::regReadString(reg, sys::RegRoot::LocalMachine, kBiosKey, "BaseBoardManufacturer"));
  s.Monitors = plat.display ? int64_t(plat.display->monitors().size()) : 0;
  return s;
}

}  // namespace tarnlink::engine

// ---- sending -------------------------------------------------------------------------------------

namespace tarnlink::engine {

void Updater::sendCheckin() {
  Checkin c;
  std::string url;
  {
    base::MutexLock lk(app_.mu);
    if (!app_.cfg.ShareStats) return;
    url = checkinURL(app_.cfg.UpdateURL);
    c.ID = app_.cfg.InstallID;
    c.Version = kVersion;
    c.Machines = int64_t(app_.cfg.Layout.size());
    c.Online = int64_t(app_.pcs.connectedCount());
    c.Usage = app_.usage;
    c.Uptime = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now() - config::startTime())
                   .count();
  }
  // Silent throughout: no address, no answer or any status but 200 keep the counters for next time.
  if (url.empty() || !update::isWebAddress(url)) return;
  c.Mode = env_.serviceMode ? "service" : (env_.installed && env_.installed()) ? "installed" : "portable";
  if (env_.sysInfo) c.Sys = env_.sysInfo();

  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string(kAppName) + "/" + kVersion}};
  req.body = checkinJSON(c);
  req.timeout = env_.checkinTimeout;
  req.maxBody = 0;
  auto res = send(std::move(req));  // the engine's quit ends it at once
  if (!res || res->status != 200) return;

  // Subtract what was reported, so events counted meanwhile go out next time.
  base::MutexLock lk(app_.mu);
  UsageCounters& u = app_.usage;
  u.Switches -= c.Usage.Switches;
  u.FilesSent -= c.Usage.FilesSent;
  u.BytesSent -= c.Usage.BytesSent;
  u.FilesReceived -= c.Usage.FilesReceived;
  u.GameLocks -= c.Usage.GameLocks;
  u.ClipSyncs -= c.Usage.ClipSyncs;
}

}  // namespace tarnlink::engine
