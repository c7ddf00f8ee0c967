// The notification icon through the real shell calls under Wine: add, tip, balloon and delete are
// taken; texts are cut to their fields; the tray window adds its icon again on "TaskbarCreated".
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/win32/platform_win32.hpp"
#include "platform/win32/tray_win32.hpp"

namespace {

using namespace tarnlink::platform;

// A hidden window of our own to own an icon.
struct OwnerWindow {
  OwnerWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TlTrayTestOwner";
    RegisterClassW(&wc);
    hwnd = CreateWindowExW(0, wc.lpszClassName, L"owner", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
  }
  ~OwnerWindow() {
    if (hwnd) DestroyWindow(hwnd);
  }
  uintptr_t value() const { return uintptr_t(hwnd); }
  HWND hwnd = nullptr;
};

// Runs `body` on a thread of its own, whose windows and message queue end with it: a queue left on
// the main thread while later tests block for seconds without pumping keeps the low-level hooks of
// a later test from being called.
template <class F>
void onOwnThread(F body) {
  std::thread t(body);
  t.join();
}

// Whether the shell still knows the window's icon: a modify of an unknown icon is refused.
bool iconKnown(win32::Win32Tray& t, uintptr_t w) { return t.setTrayTip(w, "Tarnlink 2.1.5"); }

TEST(TrayIcon, OperationsAreTakenByTheShell) {
  onOwnThread([] {
    EXPECT_EQ(win32::notifyIconRecordSize(), 976u);
    OwnerWindow w;
    ASSERT_NE(w.hwnd, nullptr);
    win32::Win32Tray t;
    ASSERT_TRUE(t.addTrayIcon(w.value()));
    EXPECT_EQ(win32::lastTipField(), u"Tarnlink 2.1.5");
    EXPECT_TRUE(t.setTrayTip(w.value(), "Tarnlink 2.1.5 - a tip"));
    EXPECT_TRUE(t.showBalloon(w.value(), "Game lock on", "The mouse stays on this PC. Press Ctrl+Alt+G to unlock."));
    // Texts longer than their fields are cut, never overflowing the record.
    EXPECT_TRUE(t.showBalloon(w.value(), std::string(100, 'T'), std::string(400, 'x')));
    EXPECT_TRUE(t.setTrayTip(w.value(), std::string(200, 'a')));
    EXPECT_EQ(win32::tipFieldUnits(), 128u);
    EXPECT_EQ(win32::lastTipField(), std::u16string(127, u'a'));
    EXPECT_TRUE(t.removeTrayIcon(w.value()));
    EXPECT_FALSE(iconKnown(t, w.value())) << "the shell still modifies a deleted icon";
  });
}

TEST(TrayIcon, ApplicationIconLoads) {
  onOwnThread([] {
    auto png = static_cast<HICON>(win32::pngAppIcon());
    ASSERT_NE(png, nullptr) << "the PNG fallback";
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(png, &info));
    BITMAP bm{};
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(bm), &bm);
    EXPECT_EQ(bm.bmWidth, 32);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    EXPECT_NE(win32::loadAppIcon(), nullptr);
    EXPECT_EQ(win32::loadAppIcon(), win32::loadAppIcon()) << "loaded once, kept";
  });
}

TEST(TrayIcon, TrayWindowAddsItAgainWhenTheShellRestarts) {
  onOwnThread([] {
    win32::Win32Platform p;
    ASSERT_TRUE(p.ui.createTrayWindow(true, [](uint32_t, uintptr_t, intptr_t) {}).ok());
    uintptr_t tray = p.ui.trayWindow();
    ASSERT_NE(tray, 0u);
    EXPECT_TRUE(iconKnown(p.tray, tray)) << "the icon is added with the window";
    // The shell forgets every icon when it restarts; then it broadcasts "TaskbarCreated".
    ASSERT_TRUE(p.tray.removeTrayIcon(tray));
    ASSERT_FALSE(iconKnown(p.tray, tray));
    UINT created = RegisterWindowMessageW(L"TaskbarCreated");
    EXPECT_EQ(SendMessageW(HWND(tray), created, 0, 0), 0);
    EXPECT_TRUE(iconKnown(p.tray, tray)) << "not added again";
    p.ui.destroyTrayWindow();
    EXPECT_FALSE(iconKnown(p.tray, tray)) << "the icon outlived its window";
  });
}

TEST(TrayIcon, AWindowWithoutIconAddsNoneOnTaskbarCreated) {
  onOwnThread([] {
    win32::Win32Platform p;
    ASSERT_TRUE(p.ui.createTrayWindow(false, [](uint32_t, uintptr_t, intptr_t) {}).ok());
    uintptr_t tray = p.ui.trayWindow();
    ASSERT_NE(tray, 0u);
    EXPECT_FALSE(iconKnown(p.tray, tray));
    SendMessageW(HWND(tray), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_FALSE(iconKnown(p.tray, tray)) << "an agent shows no icon";
    p.ui.destroyTrayWindow();
  });
}

}  // namespace
