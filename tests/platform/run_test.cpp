#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/wait.hpp"
#include "platform/hostile_args.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"

namespace tarnlink::sys {
namespace {

namespace fs = std::filesystem;

// The child tools of the build's platform, as a mode or the engine reaches them.
class Run : public ::testing::Test {
 protected:
  std::unique_ptr<platform::PlatformHost> host_ = platform::makePlatform();
  ChildTools& tools = *host_->platform.tools;
};

TEST_F(Run, CollectsOutputAndErrorTrimmed) {
  auto r = tools.run("/bin/sh", {"-c", "echo '  out'; echo err >&2; echo"});
  EXPECT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "out\nerr");
}

TEST_F(Run, ArgumentsArriveUnchanged) {
  for (const auto& arg : testing::hostileArgs()) {
    auto r = tools.run("printf", {"[%s]", arg});
    EXPECT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.output, "[" + arg + "]");
  }
}

TEST_F(Run, FailuresAreErrorsThatCarryTheOutput) {
  auto r = tools.run("/bin/sh", {"-c", "echo 'access denied'; exit 3"});
  ASSERT_TRUE(r.error.failed());
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output, "access denied");
  EXPECT_NE(r.error.text().find("exit status 3"), std::string::npos) << r.error.text();
  EXPECT_NE(r.error.text().find("access denied"), std::string::npos) << r.error.text();

  r = tools.run("tl-no-such-tool", {});
  ASSERT_TRUE(r.error.failed());
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_NE(r.error.text().find("tl-no-such-tool"), std::string::npos) << r.error.text();
}

TEST_F(Run, DetachedToolRunsOnWithoutBeingWaitedFor) {
  auto file = fs::temp_directory_path() / ("tl-detached-" + std::to_string(::getpid()));
  fs::remove(file);
  ASSERT_TRUE(tools.startDetached("/bin/sh", {"-c", "sleep 0.2; echo done > \"$0\"", file.string()}).ok());
  std::string got;
  testkit::waitUntil(
      [&] {
        std::ifstream in(file);
        return bool(in >> got);
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20));
  EXPECT_EQ(got, "done");
  fs::remove(file);
  EXPECT_TRUE(tools.startDetached("tl-no-such-tool", {}).failed());
}

TEST_F(Run, NoElevationHere) { EXPECT_EQ(tools.runElevated("--install-service"), -1); }

class CopyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tl-copy-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "new.exe", std::ios::binary) << std::string(200000, 'n');
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  fs::path dir_;
  std::unique_ptr<platform::PlatformHost> host_ = platform::makePlatform();
  ChildTools& tools = *host_->platform.tools;
};

TEST_F(CopyFile, ReplacesTheDestination) {
  std::ofstream(dir_ / "Tarnlink.exe") << "old";
  ASSERT_TRUE(tools.copyFile((dir_ / "new.exe").string(), (dir_ / "Tarnlink.exe").string()).ok());
  EXPECT_EQ(read(dir_ / "Tarnlink.exe"), std::string(200000, 'n'));
  EXPECT_FALSE(fs::exists(dir_ / "Tarnlink.exe.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / "new.exe"));
}

TEST_F(CopyFile, LeavesNoTemporaryFileWhenTheRenameKeepsFailing) {
  // A destination that cannot be replaced: a folder with something in it.
  fs::create_directories(dir_ / "Tarnlink.exe" / "busy");
  auto start = std::chrono::steady_clock::now();
  Error e = copyFileWithRetry((dir_ / "new.exe").string(), (dir_ / "Tarnlink.exe").string(), 3,
                              std::chrono::milliseconds(10));
  EXPECT_TRUE(e.failed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20)) << "retried";
  EXPECT_FALSE(fs::exists(dir_ / "Tarnlink.exe.tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ / "Tarnlink.exe" / "busy"));
}

TEST_F(CopyFile, MissingSourceFailsCleanly) {
  std::ofstream(dir_ / "Tarnlink.exe") << "old";
  EXPECT_TRUE(tools.copyFile((dir_ / "absent.exe").string(), (dir_ / "Tarnlink.exe").string()).failed());
  EXPECT_EQ(read(dir_ / "Tarnlink.exe"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "Tarnlink.exe.tmp"));
}

}  // namespace
}  // namespace tarnlink::sys
