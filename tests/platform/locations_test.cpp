#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/path.hpp"
#include "platform/os.hpp"
#include "platform/headless/system_headless.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"

namespace tarnlink::sys {
namespace {

namespace fs = std::filesystem;

// Sets folder variables for one test and puts the old values back.
class FolderVariables : public ::testing::Test {
 protected:
  void set(const std::string& name, const char* value) {
    if (!saved_.contains(name)) saved_[name] = os::getEnv(name);
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(FolderVariables, LocationsFollowTheVariablesAtTheTimeOfUse) {
  set("ProgramW6432", "/p64/");
  set("ProgramFiles", "/p32");
  set("LOCALAPPDATA", "/home/ann/local");
  set("APPDATA", "/home/ann/roaming");
  set("ProgramData", "/data");
  headless::HeadlessLocations loc;
  InstallPaths p = loc.paths();
  EXPECT_EQ(p.serviceInstallDir, "/p64/Tarnlink");
  EXPECT_EQ(p.serviceExe, "/p64/Tarnlink/Tarnlink.exe");
  EXPECT_EQ(p.installDir, "/home/ann/local/Programs/Tarnlink");
  EXPECT_EQ(p.installedExe, "/home/ann/local/Programs/Tarnlink/Tarnlink.exe");
  EXPECT_EQ(p.startMenuShortcut, "/home/ann/roaming/Microsoft/Windows/Start Menu/Programs/Tarnlink.lnk");
  EXPECT_EQ(p.allUsersShortcut, "/data/Microsoft/Windows/Start Menu/Programs/Tarnlink.lnk");

  set("ProgramW6432", "");
  EXPECT_EQ(loc.serviceExe(), "/p32/Tarnlink/Tarnlink.exe");
  set("ProgramW6432", nullptr);
  EXPECT_EQ(loc.paths().serviceInstallDir, "/p32/Tarnlink");
}

TEST_F(FolderVariables, ThePlatformsOwnVariablesAndProgramFileComeBeforeTheProcesss) {
  set("LOCALAPPDATA", "/nowhere");
  headless::HeadlessLocations loc;
  sys::FolderVariables v;
  v.localAppData = "/home/ann/local";
  v.programFiles = "/p32";
  loc.setFolderVariables(v);
  loc.setProgramFile("/HOME/ann/Local/Programs/Tarnlink/./TARNLINK.exe");
  EXPECT_EQ(loc.serviceExe(), "/p32/Tarnlink/Tarnlink.exe");
  EXPECT_TRUE(loc.installed());
  loc.setProgramFile("/home/ann/Downloads/Tarnlink.exe");
  EXPECT_FALSE(loc.installed());
}

TEST(ProgramFile, CurrentIsThisTestProgramWithoutAnUpdateSwapsSuffix) {
  headless::HeadlessLocations loc;
  EXPECT_TRUE(loc.currentProgramFile().ends_with("test_platform")) << loc.currentProgramFile();
  loc.setProgramFile("/home/ann/bin/Tarnlink.exe.old-3f2a");
  EXPECT_EQ(loc.currentProgramFile(), "/home/ann/bin/Tarnlink.exe");
  EXPECT_EQ(loc.programFile(), "/home/ann/bin/Tarnlink.exe.old-3f2a");
}

TEST_F(FolderVariables, NotInstalledOutsideThePerUserFolder) {
  set("LOCALAPPDATA", "/nowhere");
  EXPECT_FALSE(headless::HeadlessLocations().installed());
  // The running file itself, in other letter case, as the install folder would name it.
  std::string self = os::programFilePath();
  EXPECT_TRUE(samePath(self, self + "/"));
}

// Run by InstalledChild below as a copy of this binary: prints what installed() says.
TEST(InstalledProbe, DISABLED_Print) {
  std::printf("installed=%d\n", headless::HeadlessLocations().installed() ? 1 : 0);
}

TEST_F(FolderVariables, InstalledForThePerUserFileInOtherLetterCase) {
  auto base = fs::temp_directory_path() / ("tl-installed-" + std::to_string(::getpid()));
  auto dir = base / "Programs" / "Tarnlink";
  fs::create_directories(dir);
  fs::copy_file(os::programFilePath(), dir / "Tarnlink.exe", fs::copy_options::overwrite_existing);

  std::string upper = base.string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> args = {"--gtest_also_run_disabled_tests", "--gtest_filter=InstalledProbe.*"};
  set("LOCALAPPDATA", upper.c_str());
  auto host = platform::makePlatform();
  ChildTools& tools = *host->platform.tools;
  auto r = tools.run((dir / "Tarnlink.exe").string(), args);
  EXPECT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_NE(r.output.find("installed=1"), std::string::npos) << r.output;

  set("LOCALAPPDATA", (base / "Other").string().c_str());
  r = tools.run((dir / "Tarnlink.exe").string(), args);
  EXPECT_NE(r.output.find("installed=0"), std::string::npos) << r.output;
  fs::remove_all(base);
}

}  // namespace
}  // namespace tarnlink::sys
