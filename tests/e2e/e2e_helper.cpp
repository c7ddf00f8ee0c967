// The end-to-end harness's eyes on one simulated PC: a window covering the whole desktop that logs
// every pointer move, button, wheel turn, key and clipboard change it receives, one JSON object per
// line, and tells input injected by Tarnlink (extra information 0x544E4C4B) from the rest.
// Pointer moves are also logged from a low-level mouse hook ("hmove"): the window's queue merges
// moves that arrive faster than it reads them, the hook sees each one. The helper starts before
// Tarnlink, so Tarnlink's hook runs first and what it swallows never reaches this one.
//
//   e2e_helper.exe <log file> <command file>
//
// The harness appends commands to the command file, one per line, "<verb> <id> [args]"; the helper
// answers each in the log with the same id:
//   copy <id> <hex of UTF-8 text>   put the text on the clipboard          -> {"ev":"copied",...}
//   clip <id>                       read the clipboard text                -> {"ev":"clipnow",...}
//   keys <id>                       virtual keys held (GetAsyncKeyState)   -> {"ev":"keys",...}
//   focus <id>                      bring the window to the front          -> {"ev":"focused",...}
//   win <id> <class>                the first top-level window of a class  -> {"ev":"win",...}
//   depth <id> back|front           step out of the way (the shell's icon bar shows), or back to
//                                   the top                                -> {"ev":"depth",...}
//   box <id> [button]               the message box shown now (another program's): its title and
//                                   text; with a button's number (6 Yes, 7 No, 1 OK) also clicks
//                                   it                                     -> {"ev":"box",...}
//   quit <id>                       close the window and end
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr ULONG_PTR kMarker = 0x544E4C4B;
constexpr UINT_PTR kPollTimer = 1;

HANDLE gLog = INVALID_HANDLE_VALUE;
std::wstring gCmdPath;
uint64_t gCmdOffset = 0;
std::string gCmdPending;
HWND gWnd = nullptr;
HHOOK gMouseHook = nullptr;

int64_t nowMicros() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  uint64_t t = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return int64_t((t - 116444736000000000ULL) / 10);  // 100 ns since 1601 -> µs since 1970
}

std::string narrow(const wchar_t* w, int n = -1) {
  int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string s(len > 0 ? len : 0, '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w, n, s.data(), len, nullptr, nullptr);
  if (n < 0 && !s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::wstring widen(const std::string& s) {
  int len = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(len > 0 ? len : 0, L'\0');
  if (len > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), len);
  return w;
}

std::string jsonText(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += char(c);
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += char(c);
    }
  }
  return o + "\"";
}

// One line per event; written straight through so the harness sees it at once.
void logLine(const std::string& body) {
  std::string line = "{\"t\":" + std::to_string(nowMicros()) + "," + body + "}\n";
  DWORD w = 0;
  WriteFile(gLog, line.data(), DWORD(line.size()), &w, nullptr);
}

const char* flag(bool b) { return b ? "true" : "false"; }

bool injected() { return ULONG_PTR(GetMessageExtraInfo()) == kMarker; }

bool readClipboard(std::string& out) {
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return false;
  for (int i = 0; i < 20 && !OpenClipboard(gWnd); ++i) Sleep(25);
  bool ok = false;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      size_t n = GlobalSize(h) / 2, len = 0;
      while (len < n && p[len]) ++len;
      out = narrow(p, int(len));
      if (len == 0) out.clear();
      GlobalUnlock(h);
      ok = true;
    }
  }
  CloseClipboard();
  return ok;
}

bool writeClipboard(const std::string& text) {
  std::wstring w = widen(text);
  bool opened = false;
  for (int i = 0; i < 20 && !(opened = OpenClipboard(gWnd)); ++i) Sleep(25);
  if (!opened) return false;
  EmptyClipboard();
  bool ok = false;
  if (HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * 2)) {
    if (auto* p = static_cast<wchar_t*>(GlobalLock(g))) {
      memcpy(p, w.c_str(), (w.size() + 1) * 2);
      GlobalUnlock(g);
      ok = SetClipboardData(CF_UNICODETEXT, g) != nullptr;
    }
    if (!ok) GlobalFree(g);
  }
  CloseClipboard();
  return ok;
}

std::string fromHex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

void bringToFront() {
  ShowWindow(gWnd, SW_SHOW);
  SetForegroundWindow(gWnd);
  SetActiveWindow(gWnd);
  SetFocus(gWnd);
}

void runCommand(const std::string& line) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  if (w.size() < 2) return;
  const std::string& verb = w[0];
  const std::string id = jsonText(w[1]);
  if (verb == "copy") {
    bool ok = writeClipboard(w.size() > 2 ? fromHex(w[2]) : std::string());
    logLine("\"ev\":\"copied\",\"id\":" + id + ",\"ok\":" + flag(ok) +
            ",\"seq\":" + std::to_string(GetClipboardSequenceNumber()));
  } else if (verb == "clip") {
    std::string text;
    bool ok = readClipboard(text);
    logLine("\"ev\":\"clipnow\",\"id\":" + id + ",\"ok\":" + flag(ok) + ",\"text\":" + jsonText(text));
  } else if (verb == "keys") {
    std::string down;
    for (int vk = 1; vk < 255; ++vk)
      if (GetAsyncKeyState(vk) & 0x8000) {
        if (!down.empty()) down += ',';
        down += std::to_string(vk);
      }
    logLine("\"ev\":\"keys\",\"id\":" + id + ",\"down\":[" + down + "]");
  } else if (verb == "focus") {
    bringToFront();
    logLine("\"ev\":\"focused\",\"id\":" + id + ",\"front\":" + flag(GetForegroundWindow() == gWnd));
  } else if (verb == "win" && w.size() > 2) {
    // A window of another program (Tarnlink's drop zone, a pop-up menu): whether it exists and
    // shows, where, and whether it has the focus.
    HWND z = FindWindowW(widen(w[2]).c_str(), nullptr);
    RECT r{};
    bool visible = false;
    // One consistent reading. The owner may move and show the window between any two of our
    // calls (it does both in one step), so the place is read on both sides of the visibility, and
    // again until the two agree: a window just shown is never reported at the place it had while
    // hidden.
    for (int i = 0; z && i < 100; ++i) {
      RECT again{};
      GetWindowRect(z, &r);
      visible = IsWindowVisible(z);
      GetWindowRect(z, &again);
      if (EqualRect(&r, &again)) break;
    }
    HWND front = GetForegroundWindow();
    logLine("\"ev\":\"win\",\"id\":" + id + ",\"found\":" + flag(z != nullptr) + ",\"visible\":" +
            flag(visible) + ",\"left\":" + std::to_string(r.left) + ",\"top\":" +
            std::to_string(r.top) + ",\"right\":" + std::to_string(r.right) + ",\"bottom\":" +
            std::to_string(r.bottom) + ",\"front\":" + flag(z && front == z));
  } else if (verb == "depth" && w.size() > 2) {
    // Hidden while "back": under Wine a window sent to the bottom still covers the shell's bar.
    bool back = w[2] == "back";
    BOOL ok = SetWindowPos(gWnd, back ? HWND_NOTOPMOST : HWND_TOPMOST, 0, 0, 0, 0,
                           SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | (back ? SWP_HIDEWINDOW : SWP_SHOWWINDOW));
    logLine("\"ev\":\"depth\",\"id\":" + id + ",\"ok\":" + flag(ok));
  } else if (verb == "box") {
    HWND z = nullptr;
    for (HWND h = FindWindowW(L"#32770", nullptr); h; h = FindWindowExW(nullptr, h, L"#32770", nullptr))
      if (IsWindowVisible(h)) {
        z = h;
        break;
      }
    std::string title, text;
    if (z) {
      wchar_t buf[2048];
      if (GetWindowTextW(z, buf, 2048) > 0) title = narrow(buf);
      // The message is the longest text of the box's static controls (the icon's has none).
      for (HWND c = FindWindowExW(z, nullptr, L"Static", nullptr); c; c = FindWindowExW(z, c, L"Static", nullptr)) {
        std::string t = GetWindowTextW(c, buf, 2048) > 0 ? narrow(buf) : std::string();
        if (t.size() > text.size()) text = t;
      }
    }
    bool clicked = false;
    if (z && w.size() > 2) clicked = PostMessageW(z, WM_COMMAND, MAKEWPARAM(std::stoi(w[2]), BN_CLICKED), 0) != 0;
    logLine("\"ev\":\"box\",\"id\":" + id + ",\"found\":" + flag(z != nullptr) + ",\"title\":" + jsonText(title) +
            ",\"text\":" + jsonText(text) + ",\"clicked\":" + flag(clicked));
  } else if (verb == "quit") {
    logLine("\"ev\":\"bye\",\"id\":" + id);
    DestroyWindow(gWnd);
  }
}

// New complete lines of the command file since the last look.
void pollCommands() {
  HANDLE f = CreateFileW(gCmdPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(gCmdOffset);
  SetFilePointerEx(f, at, nullptr, FILE_BEGIN);
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) {
    gCmdOffset += got;
    gCmdPending.append(buf, got);
  }
  CloseHandle(f);
  size_t nl;
  while ((nl = gCmdPending.find('\n')) != std::string::npos) {
    std::string line = gCmdPending.substr(0, nl);
    gCmdPending.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    runCommand(line);
  }
}

void logButton(int button, bool down) {
  logLine("\"ev\":\"button\",\"b\":" + std::to_string(button) + ",\"down\":" + flag(down) +
          ",\"inj\":" + flag(injected()));
}

void logKey(WPARAM vk, LPARAM lp, bool down) {
  logLine("\"ev\":\"key\",\"vk\":" + std::to_string(vk) + ",\"scan\":" + std::to_string((lp >> 16) & 0xff) +
          ",\"ext\":" + flag((lp >> 24) & 1) + ",\"down\":" + flag(down) + ",\"repeat\":" +
          flag(down && ((lp >> 30) & 1)) + ",\"inj\":" + flag(injected()));
}

LRESULT CALLBACK mouseHook(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION && wp == WM_MOUSEMOVE) {
    const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lp);
    logLine("\"ev\":\"hmove\",\"x\":" + std::to_string(m->pt.x) + ",\"y\":" + std::to_string(m->pt.y) +
            ",\"inj\":" + flag(m->dwExtraInfo == kMarker));
  }
  return CallNextHookEx(gMouseHook, code, wp, lp);
}

LRESULT CALLBACK wndProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_MOUSEMOVE: {
      POINT p{short(LOWORD(lp)), short(HIWORD(lp))};
      ClientToScreen(h, &p);
      logLine("\"ev\":\"move\",\"x\":" + std::to_string(p.x) + ",\"y\":" + std::to_string(p.y) +
              ",\"inj\":" + flag(injected()));
      return 0;
    }
    case WM_LBUTTONDOWN: logButton(1, true); return 0;
    case WM_LBUTTONUP: logButton(1, false); return 0;
    case WM_RBUTTONDOWN: logButton(2, true); return 0;
    case WM_RBUTTONUP: logButton(2, false); return 0;
    case WM_MBUTTONDOWN: logButton(3, true); return 0;
    case WM_MBUTTONUP: logButton(3, false); return 0;
    case WM_XBUTTONDOWN: logButton(HIWORD(wp) == XBUTTON2 ? 5 : 4, true); return TRUE;
    case WM_XBUTTONUP: logButton(HIWORD(wp) == XBUTTON2 ? 5 : 4, false); return TRUE;
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
      logLine("\"ev\":\"wheel\",\"delta\":" + std::to_string(short(HIWORD(wp))) + ",\"h\":" +
              flag(m == WM_MOUSEHWHEEL) + ",\"inj\":" + flag(injected()));
      return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: logKey(wp, lp, true); return 0;
    case WM_KEYUP:
    case WM_SYSKEYUP: logKey(wp, lp, false); return 0;
    case WM_CLIPBOARDUPDATE: {
      std::string text;
      bool ok = readClipboard(text);
      logLine("\"ev\":\"clip\",\"ok\":" + std::string(flag(ok)) + ",\"seq\":" +
              std::to_string(GetClipboardSequenceNumber()) + ",\"text\":" + jsonText(text));
      return 0;
    }
    case WM_TIMER:
      if (wp == kPollTimer) pollCommands();
      return 0;
    case WM_MOUSEACTIVATE: return MA_ACTIVATE;
    case WM_DESTROY:
      RemoveClipboardFormatListener(h);
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(h, m, wp, lp);
}

}  // namespace

int WINAPI WinMain(HINSTANCE inst, HINSTANCE, LPSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) return 2;
  gLog = CreateFileW(argv[1], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (gLog == INVALID_HANDLE_VALUE) return 3;
  gCmdPath = argv[2];

  WNDCLASSW wc{};
  wc.lpfnWndProc = wndProc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
  wc.lpszClassName = L"TarnlinkE2EHelper";
  if (!RegisterClassW(&wc)) return 4;
  int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
  int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  gWnd = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"Tarnlink e2e helper", WS_POPUP | WS_VISIBLE, x, y, w, h,
                         nullptr, nullptr, inst, nullptr);
  if (!gWnd) return 5;
  AddClipboardFormatListener(gWnd);
  gMouseHook = SetWindowsHookExW(WH_MOUSE_LL, mouseHook, inst, 0);
  bringToFront();
  SetTimer(gWnd, kPollTimer, 20, nullptr);
  logLine("\"ev\":\"ready\",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + ",\"w\":" +
          std::to_string(w) + ",\"h\":" + std::to_string(h) + ",\"pid\":" + std::to_string(GetCurrentProcessId()));

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (gMouseHook) UnhookWindowsHookEx(gMouseHook);
  CloseHandle(gLog);
  return 0;
}
