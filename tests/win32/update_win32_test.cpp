// What the update work and the check-in ask of Windows, under Wine: the system's version, the
// processor and board from the registry, the usable processors, and a file's path with links
// resolved.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "engine/checkin.hpp"
#include "platform/os.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"

namespace tarnlink::engine {
namespace {

TEST(UpdateWin32, SystemDescriptionOfTheCheckin) {
  auto host = platform::makePlatform();
  sys::OsVersion v = host->platform.process->osVersion();
  EXPECT_GE(v.major, 6u);
  EXPECT_GT(v.build, 0u);
  // Without the display: the monitor count is the display's own (DisplayWin32 checks it), and
  // enumerating the monitors this early in the run leaves Wine delivering no later injected move
  // to the low-level hooks (HookTest).
  platform::Platform plat = host->platform;
  plat.display = nullptr;
  SysInfo s = collectSysInfo(plat);
  std::printf("check-in system description here: %s; %s (%s); %lld cores; board %s\n", s.OS.c_str(), s.CPU.c_str(),
              s.CPUVendor.c_str(), static_cast<long long>(s.Cores), s.Board.c_str());
  EXPECT_TRUE(std::regex_match(s.OS, std::regex(R"(Windows \d+( \S+)? \(build \d+\))"))) << s.OS;
  EXPECT_NE(s.OS.find("(build " + std::to_string(v.build) + ")"), std::string::npos) << s.OS;
  EXPECT_GE(s.Cores, 1);
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  EXPECT_LE(s.Cores, int64_t(si.dwNumberOfProcessors));
  EXPECT_TRUE(s.CPUVendor == "Intel" || s.CPUVendor == "AMD" || s.CPUVendor == "ARM" || s.CPUVendor == "Other")
      << s.CPUVendor;
  EXPECT_EQ(s.CPU.find("(R)"), std::string::npos) << s.CPU;
  EXPECT_FALSE(s.Board.empty());
  EXPECT_LE(s.Board.size(), 40u);
}

TEST(UpdateWin32, ResolvedPathNamesTheSameFileWithoutTheLongPathPrefix) {
  auto dir = std::filesystem::temp_directory_path() / "tl-resolved";
  std::filesystem::create_directories(dir);
  auto file = dir / "Tarnlink.exe";
  std::ofstream(file) << "x";
  std::string resolved = os::resolvedPath(file.string());
  EXPECT_FALSE(resolved.starts_with("\\\\?\\")) << resolved;
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::u8path(resolved), file)) << resolved;
  EXPECT_EQ(os::resolvedPath((dir / "missing.exe").string()), (dir / "missing.exe").string());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnlink::engine
