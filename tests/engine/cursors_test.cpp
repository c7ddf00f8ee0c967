// Hiding and restoring the system cursors, the marker file and the cursor worker's coalescing.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "common/wait.hpp"
#include "engine/cursors.hpp"
#include "harness.hpp"

namespace tarnlink::engine::testing {
namespace {

TEST(SystemCursors, HideSavesBlanksAndRestorePutsTheFirstCopiesBack) {
  TempDir dir;
  platform::headless::HeadlessCursors api;
  SystemCursorState st(api, dir.str());
  st.hide();
  auto calls = api.calls();
  // 14 copies first (in order), then a fresh blank cursor set for each identifier.
  ASSERT_EQ(calls.size(), 14u + 28u);
  for (size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(calls[i], "copy " + std::to_string(kSystemCursorIds[i]));
    EXPECT_EQ(calls[14 + 2 * i], "blank");
    EXPECT_EQ(calls[15 + 2 * i], "set " + std::to_string(kSystemCursorIds[i]) + " blank");
  }
  EXPECT_TRUE(api.blank());
  auto marker = dir.path() / "cursors-hidden";
  EXPECT_EQ(testkit::readFile(marker), "1");
  EXPECT_EQ(std::filesystem::status(marker).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second hide keeps the copies made before the first.
  api.clearCalls();
  st.hide();
  for (auto& c : api.calls()) EXPECT_NE(c.rfind("copy", 0), 0u) << c;

  api.clearCalls();
  st.restore();
  calls = api.calls();
  ASSERT_EQ(calls.size(), 14u);
  for (auto& c : calls) EXPECT_TRUE(c.ends_with(" copy")) << c;
  EXPECT_FALSE(api.blank());
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Nothing saved and no marker: nothing to do.
  api.clearCalls();
  st.restore();
  EXPECT_TRUE(api.calls().empty());
}

TEST(SystemCursors, MarkerLeftByAKilledEngineIsRepairedAtTheNextStart) {
  TempDir dir;
  platform::headless::HeadlessCursors api;
  {
    // This "process" hides and then dies without restoring.
    SystemCursorState killed(api, dir.str());
    killed.hide();
  }
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "cursors-hidden"));
  api.clearCalls();
  restoreSystemCursors(api, dir.str());
  EXPECT_EQ(api.calls(), std::vector<std::string>{"reload"});
  EXPECT_FALSE(api.blank());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cursors-hidden"));
}

class CursorWorkerTest : public ::testing::Test {
 protected:
  Node n{"A", {{0, 0, 1920, 1080}}, {{"A", {1, 1}}}};
  std::thread worker;
  void start() {
    worker = std::thread([this] { n.app->cursorWorker(); });
  }
  void TearDown() override {
    n.app->raiseQuit();
    if (worker.joinable()) worker.join();
  }
  // Waits (generously) until the headless cursors reach `blank`.
  bool waitBlank(bool blank) {
    return testkit::waitUntil([&] { return n.plat.cursors.blank() == blank; }, std::chrono::seconds(10));
  }
};

TEST_F(CursorWorkerTest, HideAndRestoreInOneBurstDoNothing) {
  n.app->cursorCh.tryPush(true);
  n.app->cursorCh.tryPush(false);
  start();
  // A later hide is served, so the burst before it has been taken by then.
  n.app->cursorCh.tryPush(true);
  ASSERT_TRUE(waitBlank(true));
  auto calls = n.plat.cursors.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "blank"), 14);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.ends_with(" copy"); }), 0);
}

TEST_F(CursorWorkerTest, QuitRestoresHiddenCursors) {
  start();
  n.app->cursorCh.tryPush(true);
  ASSERT_TRUE(waitBlank(true));
  n.app->raiseQuit();
  worker.join();
  EXPECT_FALSE(n.plat.cursors.blank());
  EXPECT_FALSE(std::filesystem::exists(n.dir.path() / "cursors-hidden"));
}

TEST(CursorQueue, FullQueueDropsTheRequest) {
  BoundedQueue<bool> q(16);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(q.tryPush(true));
  EXPECT_FALSE(q.tryPush(false));
  auto all = q.drain();
  EXPECT_EQ(all.size(), 16u);
  EXPECT_TRUE(all.back());
}

}  // namespace
}  // namespace tarnlink::engine::testing
