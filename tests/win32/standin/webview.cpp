// A WebView2 runtime library of our own: its entry point and COM objects do what the settings
// window needs of the real runtime (environment -> controller -> web view -> settings) and write
// every call down, one a line, in "webview-calls.txt" beside the library. A file "fail.txt" there
// makes the environment's creation report failure instead.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring besideMe(const wchar_t* name) {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&besideMe), &self);
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(self, buf, MAX_PATH);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L'\\') + 1) + name;
}

std::string utf8(const wchar_t* w) {
  if (!w) return "(null)";
  int len = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), len, nullptr, nullptr);
  return s;
}

void record(const std::string& line) {
  HANDLE h = CreateFileW(besideMe(L"webview-calls.txt").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  std::string l = line + "\n";
  DWORD n = 0;
  WriteFile(h, l.data(), static_cast<DWORD>(l.size()), &n, nullptr);
  CloseHandle(h);
}

// An object: its method table, a name and a reference count.
struct Obj {
  void** table;
  const char* name;
  LONG refs;
};

HRESULT STDMETHODCALLTYPE qi(Obj* self, const IID*, void** out) {
  *out = self;
  ++self->refs;
  return S_OK;
}
ULONG STDMETHODCALLTYPE addRef(Obj* self) { return static_cast<ULONG>(++self->refs); }
ULONG STDMETHODCALLTYPE release(Obj* self) {
  LONG left = --self->refs;
  if (left == 0) record(std::string("freed ") + self->name);
  return static_cast<ULONG>(left);
}

template <int N>
HRESULT STDMETHODCALLTYPE unexpected(Obj* self) {
  record(std::string(self->name) + " slot " + std::to_string(N) + " (unexpected)");
  return E_NOTIMPL;
}

template <int... N>
void fill(void** table, std::integer_sequence<int, N...>) {
  ((table[N] = reinterpret_cast<void*>(&unexpected<N>)), ...);
}

void* envTable[32];
void* controllerTable[32];
void* webviewTable[64];
void* settingsTable[32];
Obj gEnv{envTable, "environment", 1};
Obj gController{controllerTable, "controller", 1};
Obj gWebView{webviewTable, "webview", 1};
Obj gSettings{settingsTable, "settings", 1};

// A completion handler's Invoke is slot 3.
using Invoke = HRESULT(STDMETHODCALLTYPE*)(void*, HRESULT, void*);
void invoke(void* handler, HRESULT result, void* created) {
  (*reinterpret_cast<Invoke**>(handler))[3](handler, result, created);
}

// The real runtime answers later, from the caller's message loop; a thread timer does the same.
void* gPendingHandler = nullptr;
bool gPendingController = false;
void CALLBACK later(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  void* h = gPendingHandler;
  gPendingHandler = nullptr;
  if (gPendingController) {
    invoke(h, S_OK, &gController);
    release(&gController);  // the runtime's own reference; the caller keeps one if it took one
  } else if (GetFileAttributesW(besideMe(L"fail.txt").c_str()) != INVALID_FILE_ATTRIBUTES) {
    invoke(h, E_FAIL, nullptr);
  } else {
    invoke(h, S_OK, &gEnv);
    release(&gEnv);
  }
}

HRESULT STDMETHODCALLTYPE createController(Obj*, HWND parent, void* handler) {
  record(std::string("create controller, parent window ") + (IsWindow(parent) ? "valid" : "invalid"));
  gPendingHandler = handler;
  gPendingController = true;
  SetTimer(nullptr, 0, 10, later);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE putIsVisible(Obj*, BOOL v) {
  record("controller visible " + std::to_string(v));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE putBounds(Obj*, RECT r) {
  record("controller bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) +
         " " + std::to_string(r.bottom));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE parentMoved(Obj*) {
  record("controller parent moved");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE closeController(Obj*) {
  record("controller close");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE getWebView(Obj*, void** out) {
  ++gWebView.refs;
  *out = &gWebView;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE getSettings(Obj*, void** out) {
  ++gSettings.refs;
  *out = &gSettings;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE navigate(Obj*, const wchar_t* url) {
  record("navigate " + utf8(url));
  return S_OK;
}
template <int N>
HRESULT STDMETHODCALLTYPE putSetting(Obj*, BOOL v) {
  record("settings slot " + std::to_string(N) + " " + std::to_string(v));
  return S_OK;
}

void setUp() {
  for (void** t : {envTable, controllerTable, webviewTable, settingsTable}) {
    fill(t, std::make_integer_sequence<int, 32>{});
    t[0] = reinterpret_cast<void*>(&qi);
    t[1] = reinterpret_cast<void*>(&addRef);
    t[2] = reinterpret_cast<void*>(&release);
  }
  envTable[3] = reinterpret_cast<void*>(&createController);
  controllerTable[4] = reinterpret_cast<void*>(&putIsVisible);
  controllerTable[6] = reinterpret_cast<void*>(&putBounds);
  controllerTable[23] = reinterpret_cast<void*>(&parentMoved);
  controllerTable[24] = reinterpret_cast<void*>(&closeController);
  controllerTable[25] = reinterpret_cast<void*>(&getWebView);
  webviewTable[3] = reinterpret_cast<void*>(&getSettings);
  webviewTable[5] = reinterpret_cast<void*>(&navigate);
  settingsTable[10] = reinterpret_cast<void*>(&putSetting<10>);
  settingsTable[12] = reinterpret_cast<void*>(&putSetting<12>);
  settingsTable[14] = reinterpret_cast<void*>(&putSetting<14>);
  settingsTable[18] = reinterpret_cast<void*>(&putSetting<18>);
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
CreateWebViewEnvironmentWithOptionsInternal(int first, int second, const wchar_t* folder, void* options, void* handler) {
  setUp();
  record("create environment " + std::to_string(first) + " " + std::to_string(second) + " " + utf8(folder) +
         (options ? " with options" : " no options"));
  gPendingHandler = handler;
  gPendingController = false;
  SetTimer(nullptr, 0, 10, later);
  return S_OK;
}
