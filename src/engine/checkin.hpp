// The anonymous usage check-in: its address next to the release manifest, its JSON body, and the
// coarse description of the PC that it carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/app.hpp"

namespace tarnlink::sys {
class Registry;
}

namespace tarnlink::engine {

struct SysInfo {
  std::string OS;         // "os"
  std::string CPU;        // "cpu"
  std::string CPUVendor;  // "cpuVendor"
  int64_t Cores = 0;      // "cores"
  std::string Board;      // "board"
  int64_t Monitors = 0;   // "monitors"
};

struct Checkin {
  std::string ID;       // "id"
  std::string Version;  // "v"
  std::string Mode;     // "mode": "service", "installed" or "portable"
  SysInfo Sys;          // "sys"
  int64_t Machines = 0; // "machines"
  int64_t Online = 0;   // "online"
  UsageCounters Usage;  // "usage"
  int64_t Uptime = 0;   // "uptimeMin"
};

// The report as JSON, members in their fixed order.
std::string checkinJSON(const Checkin& c);

// The check-in address for an update address: "" when it holds the "YOUR-WEBSITE" placeholder or
// no "/"; else everything up to and including its last "/", then "api/checkin".
std::string checkinURL(std::string_view updateURL);

// The processor name without marks, the words CPU and Processor, a generation prefix, a core
// count, a graphics suffix and the clock speed; white space runs made single spaces.
std::string cleanCPU(std::string_view name);
// "Intel", "AMD", "ARM" or "Other" from the processor name and vendor identifier.
std::string vendorOf(std::string_view cpuName, std::string_view vendorID);
// The board maker's short name from the manufacturer text (first 40 bytes when not known,
// "Unknown" when empty).
std::string boardMaker(std::string_view manufacturer);
// "Windows 10 22H2 (build 19045)", "Windows 11 (build 22631)": the system version as reported.
std::string formatWindowsVersion(uint32_t major, uint32_t build, std::string_view displayVersion);
// The system version `v` by formatWindowsVersion, with the display version the registry holds.
std::string windowsVersion(sys::Registry& reg, const sys::OsVersion& v);

// The PC description as the platform reports it: system version, processor, logical processors
// usable by this process, board maker, monitors.
SysInfo collectSysInfo(platform::Platform& plat);

}  // namespace tarnlink::engine
