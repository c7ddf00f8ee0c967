// The headless platform's records of what happened stay bounded on a node that runs for weeks.
#include "platform/headless/headless.hpp"

#include <gtest/gtest.h>

namespace tarnlink::platform::headless {
namespace {

TEST(HeadlessRecords, KeepOnlyTheNewestEntries) {
  constexpr size_t kKept = RecentRecord<int>::kKept;
  const int n = int(kKept) * 5 / 2;
  HeadlessPlatform plat({{{0, 0, 1920, 1080}}});
  for (int i = 0; i < n; ++i) {
    InputRecord r;
    r.dx = i;
    plat.input.sendInput(r);
    plat.input.setCursorPos(i, -i);
    plat.cursors.setSystemCursor(plat.cursors.createBlankCursor(), 32512);
  }
  auto injected = plat.input.injected();
  ASSERT_EQ(injected.size(), kKept);
  EXPECT_EQ(injected.front().dx, n - int(kKept));
  EXPECT_EQ(injected.back().dx, n - 1);
  EXPECT_EQ(plat.input.injectedTotal(), uint64_t(n));

  auto moves = plat.input.cursorMoves();
  ASSERT_EQ(moves.size(), kKept);
  EXPECT_EQ(moves.back(), std::make_pair(n - 1, -(n - 1)));

  auto calls = plat.cursors.calls();
  ASSERT_EQ(calls.size(), kKept);
  EXPECT_EQ(calls.back(), "set 32512 blank");
  EXPECT_TRUE(plat.cursors.blank());

  plat.input.clearInjected();
  EXPECT_TRUE(plat.input.injected().empty());
  EXPECT_EQ(plat.input.injectedTotal(), uint64_t(n));
}

TEST(HeadlessRecords, TheMailboxKeepsTheNewestHandledMessages) {
  constexpr size_t kKept = RecentRecord<int>::kKept;
  HeadlessUi ui;
  ASSERT_TRUE(ui.createTrayWindow(false, [](uint32_t, uintptr_t, intptr_t) {}).ok());
  const uint32_t n = uint32_t(kKept) + 500;
  for (uint32_t i = 0; i < n; ++i) ui.post(wmBalloon + i % 2);
  ui.postTask([&] { ui.quitLoop(); });
  ui.runLoop();
  auto handled = ui.handled();
  ASSERT_EQ(handled.size(), kKept);
  EXPECT_EQ(handled.back(), wmBalloon + (n - 1) % 2);
}

}  // namespace
}  // namespace tarnlink::platform::headless
