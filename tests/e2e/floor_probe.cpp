// Wine's own floors for the end-to-end latency figures: a tiny program, run on a virtual desktop of
// its own beside the simulated PCs, that plays one part of an input path at a time so the harness can
// time what Wine itself costs with no engine in the way.
//
//   floor_probe.exe window <log> [hook]   a window over the whole desktop that logs every pointer
//                                          move and key it receives; with "hook" it also holds a
//                                          low-level mouse hook that passes everything on (as the
//                                          end-to-end helper does)
//   floor_probe.exe hook <log> [quiet]    only low-level mouse and keyboard hooks: logs every event
//                                          and passes it on; "quiet" logs nothing and passes at once
//                                          (the cheapest a hook can be in the path of injected input)
//   floor_probe.exe inject <log> move|key <count> <gap ms> [own|sibling|handoff]
//                                          injects <count> marked absolute moves (or X key presses),
//                                          one every <gap> ms; logs the time just before each
//                                          SendInput and how long the call took, then ends. Where
//                                          this process holds pass-through hooks too: "own" on the
//                                          injecting thread; "sibling" on a second thread with a
//                                          message loop (as an engine's message-loop thread); with
//                                          "handoff" that second thread also does the SendInput,
//                                          posted each event by the first
//   floor_probe.exe raw <log> [quiet]     a hidden window that logs the raw mouse input it is sent
//                                          (device, extra information, button flags); "quiet"
//                                          reads each one and logs nothing
//
// Every log line is one JSON object with "t", microseconds since 1970 on the same clock as the
// harness (the real-time clock), so a time taken on the X side and one taken here compare directly.
// The window and hook modes run until they are ended.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr ULONG_PTR kMarker = 0x544E4C4B;

HANDLE gLog = INVALID_HANDLE_VALUE;
HHOOK gMouseHook = nullptr, gKeyHook = nullptr;
bool gQuiet = false;

int64_t nowMicros() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  uint64_t t = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return int64_t((t - 116444736000000000ULL) / 10);  // 100 ns since 1601 -> µs since 1970
}

void logLine(int64_t t, const std::string& body) {
  std::string line = "{\"t\":" + std::to_string(t) + "," + body + "}\n";
  DWORD w = 0;
  WriteFile(gLog, line.data(), DWORD(line.size()), &w, nullptr);
}

const char* flag(bool b) { return b ? "true" : "false"; }

bool injected() { return ULONG_PTR(GetMessageExtraInfo()) == kMarker; }

LRESULT CALLBACK mouseHook(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION && !gQuiet && wp == WM_MOUSEMOVE) {
    int64_t t = nowMicros();
    const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lp);
    logLine(t, "\"ev\":\"hmove\",\"x\":" + std::to_string(m->pt.x) + ",\"y\":" + std::to_string(m->pt.y) +
                   ",\"inj\":" + flag(m->dwExtraInfo == kMarker));
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

LRESULT CALLBACK keyHook(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION && !gQuiet) {
    int64_t t = nowMicros();
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp);
    logLine(t, "\"ev\":\"hkey\",\"vk\":" + std::to_string(k->vkCode) + ",\"down\":" + flag(!(k->flags & LLKHF_UP)) +
                   ",\"inj\":" + flag(k->dwExtraInfo == kMarker));
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

LRESULT CALLBACK windowProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_MOUSEMOVE: {
      int64_t t = nowMicros();
      POINT p{short(LOWORD(lp)), short(HIWORD(lp))};
      ClientToScreen(h, &p);
      logLine(t, "\"ev\":\"move\",\"x\":" + std::to_string(p.x) + ",\"y\":" + std::to_string(p.y) +
                     ",\"inj\":" + flag(injected()));
      return 0;
    }
    case WM_KEYDOWN:
    case WM_KEYUP: {
      int64_t t = nowMicros();
      logLine(t, "\"ev\":\"key\",\"vk\":" + std::to_string(wp) + ",\"down\":" + flag(m == WM_KEYDOWN) +
                     ",\"inj\":" + flag(injected()));
      return 0;
    }
    case WM_INPUT: {
      int64_t t = nowMicros();
      RAWINPUT ri{};
      UINT size = sizeof ri;
      if (GetRawInputData(reinterpret_cast<HRAWINPUT>(lp), RID_INPUT, &ri, &size, sizeof(RAWINPUTHEADER)) !=
              UINT(-1) &&
          ri.header.dwType == RIM_TYPEMOUSE && !gQuiet) {
        logLine(t, "\"ev\":\"raw\",\"dev\":" + std::to_string(uintptr_t(ri.header.hDevice)) + ",\"extra\":" +
                       std::to_string(ri.data.mouse.ulExtraInformation) + ",\"buttons\":" +
                       std::to_string(ri.data.mouse.usButtonFlags) + ",\"flags\":" +
                       std::to_string(ri.data.mouse.usFlags) + ",\"dx\":" + std::to_string(ri.data.mouse.lLastX) +
                       ",\"dy\":" + std::to_string(ri.data.mouse.lLastY) + ",\"inj\":" + flag(injected()));
      }
      break;  // DefWindowProc cleans up the raw input
    }
    case WM_DESTROY: PostQuitMessage(0); return 0;
  }
  return DefWindowProcW(h, m, wp, lp);
}

HWND makeWindow(HINSTANCE inst, bool visible) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(DKGRAY_BRUSH));
  wc.lpszClassName = L"TarnlinkFloorProbe";
  if (!RegisterClassW(&wc)) return nullptr;
  if (!visible)
    return CreateWindowExW(0, wc.lpszClassName, L"floor probe", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, inst, nullptr);
  int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
  int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  HWND wnd = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"floor probe", WS_POPUP | WS_VISIBLE, x, y, w, h,
                             nullptr, nullptr, inst, nullptr);
  if (wnd) {
    SetForegroundWindow(wnd);
    SetFocus(wnd);
  }
  return wnd;
}

int loop() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

void sendOne(bool key, int i, int x, int y) {
  INPUT in{};
  if (key) {
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = 'X';
    in.ki.wScan = 45;
    in.ki.dwFlags = (i % 2) ? KEYEVENTF_KEYUP : 0;
    in.ki.dwExtraInfo = kMarker;
  } else {
    // The engine's own normalisation of an absolute move on the virtual screen.
    int left = GetSystemMetrics(SM_XVIRTUALSCREEN), top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    in.type = INPUT_MOUSE;
    in.mi.dx = LONG((int64_t(x) - left) * 65535 / (w - 1));
    in.mi.dy = LONG((int64_t(y) - top) * 65535 / (h - 1));
    in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE;
    in.mi.dwExtraInfo = kMarker;
  }
  SendInput(1, &in, sizeof in);
}

// A second thread of this process that holds pass-through hooks and runs a message loop, as the
// engine's message-loop thread does; with `handoff` it also injects what it is posted.
constexpr UINT kInjectMsg = WM_APP + 1;
DWORD gHookThread = 0;
bool gHandoffKey = false;

DWORD WINAPI hookThread(LPVOID ready) {
  gQuiet = true;
  gMouseHook = SetWindowsHookExW(WH_MOUSE_LL, mouseHook, GetModuleHandleW(nullptr), 0);
  gKeyHook = SetWindowsHookExW(WH_KEYBOARD_LL, keyHook, GetModuleHandleW(nullptr), 0);
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists before anyone posts
  SetEvent(static_cast<HANDLE>(ready));
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == kInjectMsg)
      sendOne(gHandoffKey, int(msg.wParam), short(LOWORD(msg.lParam)), short(HIWORD(msg.lParam)));
    else
      DispatchMessageW(&msg);
  }
  return 0;
}

bool startHookThread() {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, hookThread, ready, 0, &gHookThread);
  bool ok = t && WaitForSingleObject(ready, 10000) == WAIT_OBJECT_0 && gMouseHook && gKeyHook;
  CloseHandle(ready);
  return ok;
}

int inject(bool key, int count, int gapMs, bool handoff) {
  int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  gHandoffKey = key;
  // A pause on either side, so the harness can read the CPU used by this process and the others
  // over the injections alone, without the start-up.
  logLine(nowMicros(), "\"ev\":\"ready\"");
  Sleep(300);
  for (int i = 0; i < count; ++i) {
    // Distinct points, far enough apart that rounding cannot mix two samples up.
    int x = 40 + (i * 7) % (w - 80), y = 40 + ((i * 7) / (w - 80) * 9) % (h - 80);
    int64_t t0 = nowMicros();
    if (handoff)
      PostThreadMessageW(gHookThread, kInjectMsg, WPARAM(i), MAKELPARAM(x, y));
    else
      sendOne(key, i, x, y);
    int64_t t1 = nowMicros();
    logLine(t0, std::string("\"ev\":\"sent\",\"i\":") + std::to_string(i) + ",\"x\":" + std::to_string(x) +
                    ",\"y\":" + std::to_string(y) + ",\"down\":" + flag(!(i % 2)) + ",\"call\":" +
                    std::to_string(t1 - t0));
    Sleep(DWORD(gapMs));
  }
  logLine(nowMicros(), "\"ev\":\"done\"");
  Sleep(500);
  return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE inst, HINSTANCE, LPSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) return 2;
  gLog = CreateFileW(argv[2], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (gLog == INVALID_HANDLE_VALUE) return 3;
  std::wstring mode = argv[1];
  std::wstring opt = argc > 3 ? argv[3] : L"";

  if (mode == L"window") {
    if (!makeWindow(inst, true)) return 4;
    if (opt == L"hook" && !(gMouseHook = SetWindowsHookExW(WH_MOUSE_LL, mouseHook, inst, 0))) return 5;
    logLine(nowMicros(), "\"ev\":\"ready\",\"pid\":" + std::to_string(GetCurrentProcessId()));
    return loop();
  }
  if (mode == L"hook") {
    gQuiet = opt == L"quiet";
    gMouseHook = SetWindowsHookExW(WH_MOUSE_LL, mouseHook, inst, 0);
    gKeyHook = SetWindowsHookExW(WH_KEYBOARD_LL, keyHook, inst, 0);
    if (!gMouseHook || !gKeyHook) return 5;
    logLine(nowMicros(), "\"ev\":\"ready\",\"pid\":" + std::to_string(GetCurrentProcessId()));
    return loop();
  }
  if (mode == L"inject" && argc >= 6) {
    std::wstring how = argc > 6 ? argv[6] : L"";
    if (how == L"sibling" || how == L"handoff") {
      if (!startHookThread()) return 5;
    } else if (how == L"own") {
      // The injecting thread holds pass-through hooks itself: its own events come back to it
      // while it waits inside SendInput, with no other thread to wake.
      gQuiet = true;
      gMouseHook = SetWindowsHookExW(WH_MOUSE_LL, mouseHook, inst, 0);
      gKeyHook = SetWindowsHookExW(WH_KEYBOARD_LL, keyHook, inst, 0);
      if (!gMouseHook || !gKeyHook) return 5;
    }
    return inject(std::wstring(argv[3]) == L"key", _wtoi(argv[4]), _wtoi(argv[5]), how == L"handoff");
  }
  if (mode == L"raw") {
    gQuiet = opt == L"quiet";
    HWND wnd = makeWindow(inst, false);
    if (!wnd) return 4;
    RAWINPUTDEVICE dev{1, 2, RIDEV_INPUTSINK, wnd};  // generic desktop, mouse
    if (!RegisterRawInputDevices(&dev, 1, sizeof dev)) return 6;
    logLine(nowMicros(), "\"ev\":\"ready\",\"pid\":" + std::to_string(GetCurrentProcessId()));
    return loop();
  }
  return 2;
}
