// The engine's Win32 layer under Wine: hooks, injection, the single-instance mutex, system
// cursors and the message-loop thread's priority.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "engine/app.hpp"
#include "engine/cursors.hpp"
#include "platform/win32/platform_win32.hpp"

namespace tarnlink::platform::win32 {
namespace {

// Pumps this thread's messages (the hooks run inside) until `done` or about 10 seconds.
template <class F>
bool pumpUntil(F done) {
  for (int i = 0; i < 1000; ++i) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    if (done()) return true;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return false;
}

struct CountingSink : HookSink {
  std::atomic<int> mice{0}, keys{0};
  std::atomic<bool> throwOnKey{false};
  bool onMouse(uint32_t, const MouseHookEvent&) override {
    mice++;
    return false;
  }
  bool onKey(const KeyHookEvent&) override {
    keys++;
    if (throwOnKey) throw std::runtime_error("fault in the handler");
    return false;
  }
};

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setHookObserver([this](const HookSeen& s) {
      std::lock_guard lk(mu);
      seen.push_back(s);
    });
    auto r = input.installHooks(sink);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    remove = *r;
  }
  void TearDown() override {
    if (remove) remove();
    setHookObserver(nullptr);
  }
  std::vector<HookSeen> snapshot() {
    std::lock_guard lk(mu);
    return seen;
  }
  Win32Input input;
  Win32Display display;
  CountingSink sink;
  std::function<void()> remove;
  std::mutex mu;
  std::vector<HookSeen> seen;
};

TEST_F(HookTest, InjectedMoveReachesTheHookAtThePointTheArithmeticSaysAndPasses) {
  auto rec = engine::moveRecord(640, 360, display.metrics());
  ASSERT_TRUE(rec);
  input.sendInput(*rec);
  HookSeen got;
  ASSERT_TRUE(pumpUntil([&] {
    for (auto& s : snapshot())
      if (s.mouse && s.message == WM_MOUSEMOVE && s.m.extraInfo == kInjectMarker) {
        got = s;
        return true;
      }
    return false;
  }));
  EXPECT_EQ(got.m.x, 640);
  EXPECT_EQ(got.m.y, 360);
  EXPECT_TRUE(got.passed);
  EXPECT_EQ(sink.mice.load(), 0);  // the marker never reaches the engine
}

// Several records in one SendInput call reach the hooks one by one, in the order given.
TEST_F(HookTest, ABatchOfRecordsIsInjectedInOrder) {
  auto rec = engine::moveRecord(320, 200, display.metrics());
  ASSERT_TRUE(rec);
  const platform::InputRecord batch[] = {engine::keyRecord(VK_F23, 0, 0), *rec, engine::keyRecord(VK_F23, 0, 2)};
  input.sendInputs(batch);
  std::vector<int> order;  // 1 key down, 2 the move, 3 key up
  ASSERT_TRUE(pumpUntil([&] {
    order.clear();
    for (auto& s : snapshot()) {
      if ((s.mouse ? s.m.extraInfo : s.k.extraInfo) != kInjectMarker) continue;
      if (!s.mouse && s.k.vk == VK_F23) order.push_back((s.k.flags & LLKHF_UP) ? 3 : 1);
      if (s.mouse && s.message == WM_MOUSEMOVE && s.m.x == 320 && s.m.y == 200) order.push_back(2);
    }
    return order.size() >= 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sink.keys.load(), 0);  // marked: the engine sees none of them
}

TEST_F(HookTest, UnmarkedKeyReachesTheEngineAndAFaultThereStillPassesIt) {
  platform::InputRecord k = engine::keyRecord(VK_F24, 0, 0);
  k.extraInfo = 0;  // as if typed on the keyboard
  sink.throwOnKey = true;
  input.sendInput(k);
  k.flags = KEYEVENTF_KEYUP;
  input.sendInput(k);
  ASSERT_TRUE(pumpUntil([&] { return sink.keys.load() >= 2; }));
  auto all = snapshot();
  int f24 = 0;
  for (auto& s : all)
    if (!s.mouse && s.k.vk == VK_F24) {
      f24++;
      EXPECT_TRUE(s.passed);
    }
  EXPECT_EQ(f24, 2);  // the hook stayed installed after the first fault
}

// With nobody watching the hooks, our own events leave the procedures before the engine is asked;
// everything else still reaches it. The marked keys go first, so once the unmarked ones have
// arrived the marked ones have been through the hook too.
TEST(HookFastPath, MarkedEventsNeverReachTheEngineUnmarkedOnesDo) {
  Win32Input input;
  CountingSink sink;
  auto r = input.installHooks(sink);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  struct Sent {
    uint64_t extraInfo;
    uint32_t flags;
  };
  const Sent sent[] = {{kInjectMarker, 0}, {kInjectMarker, KEYEVENTF_KEYUP}, {0, 0}, {0, KEYEVENTF_KEYUP}};
  for (const auto& s : sent) {
    platform::InputRecord k = engine::keyRecord(VK_F24, 0, s.flags);
    k.extraInfo = s.extraInfo;
    input.sendInput(k);
  }
  bool arrived = pumpUntil([&] { return sink.keys.load() >= 2; });
  (*r)();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(sink.keys.load(), 2);
}

TEST(SingleInstance, SecondHolderInTheSessionIsRefused) {
  Win32Process first, second;
  ASSERT_TRUE(first.acquireSingleInstance(false, ""));
  EXPECT_FALSE(second.acquireSingleInstance(false, ""));
  first.releaseSingleInstance();
  EXPECT_TRUE(second.acquireSingleInstance(false, ""));
  second.releaseSingleInstance();
}

// Records the calls on their way to the real Win32 cursor functions.
struct RecordingCursors : SystemCursors {
  Win32Cursors real;
  std::vector<std::string> calls;
  Handle copyCursor(uint32_t id) override {
    Handle h = real.copyCursor(id);
    calls.push_back("copy " + std::to_string(id) + (h ? "" : " failed"));
    return h;
  }
  Handle createBlankCursor() override {
    Handle h = real.createBlankCursor();
    calls.push_back(h ? "blank" : "blank failed");
    return h;
  }
  bool setSystemCursor(Handle h, uint32_t id) override {
    real.setSystemCursor(h, id);
    calls.push_back("set " + std::to_string(id));
    return true;
  }
  bool reloadCursorScheme() override {
    real.reloadCursorScheme();
    calls.push_back("reload");
    return true;
  }
};

TEST(SystemCursorsWin32, HideAndRestoreMakeTheCallsInOrderAndKeepTheMarkerRight) {
  auto dir = std::filesystem::temp_directory_path() / ("tl-cursors-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  auto marker = dir / "cursors-hidden";
  RecordingCursors api;
  {
    engine::SystemCursorState st(api, dir.string());
    st.hide();
    ASSERT_EQ(api.calls.size(), 42u);
    for (size_t i = 0; i < 14; ++i) {
      auto id = std::to_string(engine::kSystemCursorIds[i]);
      EXPECT_EQ(api.calls[i], "copy " + id);
      EXPECT_EQ(api.calls[14 + 2 * i], "blank");
      EXPECT_EQ(api.calls[15 + 2 * i], "set " + id);
    }
    std::ifstream f(marker);
    std::string content((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(content, "1");
    f.close();
    api.calls.clear();
    st.restore();
    EXPECT_EQ(api.calls.size(), 14u);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Hidden again, then the process "dies" without restoring.
    st.hide();
  }
  ASSERT_TRUE(std::filesystem::exists(marker));
  api.calls.clear();
  engine::restoreSystemCursors(api, dir.string());
  EXPECT_EQ(api.calls, std::vector<std::string>{"reload"});
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);
}

TEST(DisplayWin32, MonitorsAndMetricsAgree) {
  Win32Display d;
  auto m = d.metrics();
  auto mons = d.monitors();
  ASSERT_FALSE(mons.empty());
  EXPECT_GE(m.width, m.primaryWidth);
  EXPECT_GT(m.primaryWidth, 0);
  bool primary = false;
  for (auto& r : mons) primary |= (r == MonitorRect{0, 0, m.primaryWidth, m.primaryHeight});
  EXPECT_TRUE(primary);
}

TEST(ProcessWin32, BoostRaisesThreadAndProcessPriority) {
  HANDLE t = GetCurrentThread();
  int before = GetThreadPriority(t);
  DWORD cls = GetPriorityClass(GetCurrentProcess());
  Win32Process().boostResponsiveness();
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_HIGHEST);
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), DWORD(ABOVE_NORMAL_PRIORITY_CLASS));
  SetThreadPriority(t, before);
  SetPriorityClass(GetCurrentProcess(), cls);
}

}  // namespace
}  // namespace tarnlink::platform::win32
