// The clipboard layer on the real Win32 clipboard, under Wine.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <thread>

#include "platform/win32/clipboard_win32.hpp"
#include "platform/win32/handle.hpp"

namespace tarnlink::platform::win32 {
namespace {

using tarnlink::win32::ClipboardScope;

TEST(Win32Clipboard, UnicodeTextRoundTripAndSequence) {
  Win32Clipboard c;
  const std::string text = "Grüße, 世界 — \xF0\x9F\x98\x80 line\r\nnext";
  uint32_t before = c.sequenceNumber();
  ASSERT_TRUE(c.writeText(0, text));
  uint32_t after = c.sequenceNumber();
  EXPECT_NE(after, before);
  auto got = c.readText(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, text);
  EXPECT_EQ(c.sequenceNumber(), after) << "reading changed the clipboard";

  // What other programs see: CF_UNICODETEXT with the terminating zero. The clipboard is closed on
  // every way out, so a failed check here leaves it free for the next test.
  ClipboardScope open(nullptr, 1);
  ASSERT_TRUE(open);
  HANDLE h = ::GetClipboardData(CF_UNICODETEXT);
  ASSERT_NE(h, nullptr);
  auto* p = static_cast<const wchar_t*>(::GlobalLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::wstring(p), L"Grüße, 世界 — \U0001F600 line\r\nnext");
  ::GlobalUnlock(h);
}

TEST(Win32Clipboard, ZeroCharacterWritesNothing) {
  Win32Clipboard c;
  ASSERT_TRUE(c.writeText(0, "kept"));
  uint32_t seq = c.sequenceNumber();
  EXPECT_FALSE(c.writeText(0, std::string("a\0b", 3)));
  EXPECT_EQ(c.sequenceNumber(), seq);
  EXPECT_EQ(c.readText(0), "kept");
}

TEST(Win32Clipboard, ReadStopsAtFirstZeroAndNoTextIsNoRead) {
  Win32Clipboard c;
  // Another program's block with text after an inner zero.
  {
    ClipboardScope open(nullptr, 1);
    ASSERT_TRUE(open);
    ::EmptyClipboard();
    const wchar_t units[] = L"first\0second";
    HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE, sizeof units);
    ASSERT_NE(mem, nullptr);
    std::memcpy(::GlobalLock(mem), units, sizeof units);
    ::GlobalUnlock(mem);
    ASSERT_NE(::SetClipboardData(CF_UNICODETEXT, mem), nullptr);
  }
  EXPECT_EQ(c.readText(0), "first");

  // An empty clipboard holds no text.
  {
    ClipboardScope open(nullptr, 1);
    ASSERT_TRUE(open);
    ::EmptyClipboard();
  }
  EXPECT_FALSE(c.readText(0));
}

TEST(Win32Clipboard, OpenFailsWhileAnotherWindowHoldsIt) {
  HWND other = ::CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  DWORD took = 0;
  bool wrote = true;
  {
    ClipboardScope held(other, 1);
    ASSERT_TRUE(held);
    Win32Clipboard c;
    // The clipboard is opened per thread: try from another one.
    DWORD start = ::GetTickCount();
    std::thread t([&] { wrote = c.writeText(0, "blocked"); });
    t.join();
    took = ::GetTickCount() - start;
  }
  ::DestroyWindow(other);
  EXPECT_FALSE(wrote);
  EXPECT_GE(took, 400u) << "gave up before its 20 attempts";
}

}  // namespace
}  // namespace tarnlink::platform::win32
