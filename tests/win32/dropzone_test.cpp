// The drop-zone window under Wine: its class, styles and size, where showing puts it, a real
// WM_DROPFILES reaching the engine, and a drop that lands the file on a second engine.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/app.hpp"
#include "engine/dropzone.hpp"
#include "engine/receive.hpp"
#include "engine/transfer.hpp"
#include "platform/win32/platform_win32.hpp"
#include "platform/win32/dropzone_win32.hpp"
#include "platform/win32/wstr.hpp"
#include "transfer/loopback.hpp"

namespace tarnlink::platform::win32 {
namespace {

using tarnlink::win32::widen;

// Windows end with their thread: each test makes its own, so the gtest main thread keeps no queue.
template <class F>
void onOwnThread(F body) {
  std::thread t(body);
  t.join();
}

template <class F>
bool pumpUntil(F done, int tenths = 300) {
  for (int i = 0; i < tenths * 10; ++i) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    if (done()) return true;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return done();
}

// An HDROP as Explorer hands it over: DROPFILES followed by the wide paths, each with its zero,
// and a final zero, in movable global memory.
HGLOBAL makeDrop(const std::vector<std::wstring>& paths) {
  size_t chars = 1;
  for (auto& p : paths) chars += p.size() + 1;
  HGLOBAL g = GlobalAlloc(GHND, sizeof(DROPFILES) + chars * sizeof(wchar_t));
  auto* df = static_cast<DROPFILES*>(GlobalLock(g));
  df->pFiles = sizeof(DROPFILES);
  df->fWide = TRUE;
  auto* out = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(df) + sizeof(DROPFILES));
  for (auto& p : paths) {
    std::copy(p.begin(), p.end(), out);
    out += p.size() + 1;
  }
  GlobalUnlock(g);
  return g;
}

TEST(DropZoneWindow, ClassStylesSizeAndNoActivation) {
  onOwnThread([] {
    Win32DropZone z;
    z.createDropZoneWindow([](std::vector<std::string>) {});
    HWND h = static_cast<HWND>(dropZoneWindow());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(z.exists());
    wchar_t buf[64] = {};
    GetClassNameW(h, buf, 64);
    EXPECT_STREQ(buf, L"TarnlinkDropZone");
    GetWindowTextW(h, buf, 64);
    EXPECT_STREQ(buf, L"Tarnlink drop");
    // The system adds WS_CLIPSIBLINGS to every top-level window of its own accord.
    EXPECT_EQ(DWORD(GetWindowLongPtrW(h, GWL_STYLE)) & ~DWORD(WS_CLIPSIBLINGS), DWORD(WS_POPUP))
        << "created hidden, popup alone";
    EXPECT_EQ(DWORD(GetWindowLongPtrW(h, GWL_EXSTYLE)),
              DWORD(WS_EX_TOPMOST | WS_EX_ACCEPTFILES | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE));
    RECT r{};
    GetWindowRect(h, &r);
    EXPECT_EQ(r.right - r.left, 340);
    EXPECT_EQ(r.bottom - r.top, 104);
    BYTE alpha = 0;
    DWORD flags = 0;
    ASSERT_TRUE(GetLayeredWindowAttributes(h, nullptr, &alpha, &flags));
    EXPECT_EQ(alpha, 235);
    EXPECT_EQ(flags, DWORD(LWA_ALPHA));
    LOGBRUSH lb{};
    GetObjectW(reinterpret_cast<HBRUSH>(GetClassLongPtrW(h, GCLP_HBRBACKGROUND)), sizeof(lb), &lb);
    EXPECT_EQ(lb.lbColor, RGB(124, 58, 217));
    EXPECT_EQ(reinterpret_cast<HCURSOR>(GetClassLongPtrW(h, GCLP_HCURSOR)), LoadCursorW(nullptr, IDC_ARROW));
    EXPECT_EQ(SendMessageW(h, WM_MOUSEACTIVATE, WPARAM(h), MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN)), MA_NOACTIVATE);

    // Showing puts it where the engine computed, topmost, with its text; hiding hides it.
    geom::Desk desk = geom::Desk::Sorted({{0, 0, 1920, 1080}});
    geom::Point p = engine::zonePlacement(desk, geom::Dir::Right, 1919, 1070);
    z.showZone(p.X, p.Y, engine::zoneText("BETA"));
    EXPECT_TRUE(IsWindowVisible(h));
    GetWindowRect(h, &r);
    EXPECT_EQ(r.left, 1580);
    EXPECT_EQ(r.top, 976);
    EXPECT_EQ(r.right, 1920);
    EXPECT_EQ(r.bottom, 1080);
    EXPECT_TRUE(GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_EQ(dropZoneText(), "Drop to send to BETA");
    EXPECT_NE(GetForegroundWindow(), h) << "shown without activation";
    UpdateWindow(h);  // paints with the zone font without fault
    z.hideZone();
    EXPECT_FALSE(IsWindowVisible(h));
  });
}

TEST(DropZoneWindow, ARealDropReachesTheHandlerWithThePathsInOrder) {
  onOwnThread([] {
    Win32DropZone z;
    std::vector<std::string> got;
    int drops = 0;
    z.createDropZoneWindow([&](std::vector<std::string> paths) {
      got = std::move(paths);
      drops++;
    });
    HWND h = static_cast<HWND>(dropZoneWindow());
    ASSERT_NE(h, nullptr);
    std::vector<std::wstring> paths = {L"C:\\Users\\u\\b.txt", L"C:\\Users\\u\\a folder", L"C:\\Users\\u\\Grüße.csv"};
    ASSERT_TRUE(PostMessageW(h, WM_DROPFILES, WPARAM(makeDrop(paths)), 0));
    ASSERT_TRUE(pumpUntil([&] { return drops > 0; }));
    EXPECT_EQ(got, (std::vector<std::string>{"C:\\Users\\u\\b.txt", "C:\\Users\\u\\a folder",
                                             "C:\\Users\\u\\Gr\xC3\xBC\xC3\x9F" "e.csv"}));
  });
}

TEST(DropZoneWindow, AFileDroppedOnAnEnginesZoneLandsOnTheOtherEngineAndTheFocusFollows) {
  onOwnThread([] {
    namespace fs = std::filesystem;
    Win32Platform host;
    platform::Platform plat = host.platform;
    auto dir = fs::temp_directory_path() / ("tl-drop-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir / "src");
    const std::string name = "dropped-" + std::to_string(GetTickCount64()) + ".txt";
    std::ofstream(dir / "src" / name, std::ios::binary) << "over the edge";

    auto b = engine::newApp(engine::testing::engineConfig("BETA"), plat, (dir / "b").string());
    {
      base::MutexLock lk(b->mu);
      b->control.gameLock = true;  // no Explorer window in the test
    }
    engine::testing::FileServer server(*b);
    auto cfg = engine::testing::engineConfig("ALPHA", server.port());
    cfg.HideCursor = false;
    auto a = engine::newApp(cfg, plat, (dir / "a").string());
    engine::testing::connectPeer(*a, "BETA");
    {
      base::MutexLock lk(a->mu);
      a->pcs.peer("BETA")->Screen = proto::Screen{0, 0, 1920, 1080, {{0, 0, 1920, 1080}}};
      a->localDesk = geom::Desk::Sorted({{0, 0, 1920, 1080}});
      a->requestZone(geom::Dir::Right, "BETA", 1919, 500, true, 0.5);
    }
    engine::createDropZoneWindow(*a);
    engine::uiShowZone(*a);
    HWND h = static_cast<HWND>(dropZoneWindow());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(IsWindowVisible(h));

    ASSERT_TRUE(PostMessageW(h, WM_DROPFILES, WPARAM(makeDrop({widen((dir / "src" / name).string())})), 0));
    ASSERT_TRUE(pumpUntil([&] {
      auto v = b->transfers.transferViews();
      return !v.empty() && (v.front().State == "done" || v.front().State == "failed");
    }));
    auto v = b->transfers.transferViews();
    EXPECT_EQ(v.front().State, "done") << v.front().Error;
    EXPECT_FALSE(IsWindowVisible(h)) << "a drop hides the zone";
    {
      base::MutexLock lk(a->mu);
      EXPECT_EQ(a->control.focus, "BETA");
    }
    const std::string landed = engine::receiveRoot(*b) + "\\" + name;
    std::ifstream in(fs::u8path(landed), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "over the edge") << landed;
    in.close();
    std::error_code ec;
    fs::remove(fs::u8path(landed), ec);
    a->raiseQuit();
    a->tasks.stop();
    b->raiseQuit();
    b->tasks.stop();
    fs::remove_all(dir, ec);
  });
}

}  // namespace
}  // namespace tarnlink::platform::win32
