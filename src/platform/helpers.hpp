// The user's side of the service: the tray helper's window with its notification icon and menu,
// the per-session locks of the helper and the settings window, and the settings window itself
// (a window of the program's own around the WebView2 runtime, else Edge in app mode, else the
// default browser).
//
// The rules that decide something (which program file opens a window, the window's size, where the
// WebView2 runtime lives, what starts Edge) are portable functions over the Registry and a file
// test, the same in both builds and checked by the native tests. The windows, the COM objects and
// the locks are Win32 in the Windows build; the native build has a small layer of its own that
// records what it would show.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/system.hpp"
#include "platform/tray.hpp"

namespace tarnlink::platform {

// ---- locks ------------------------------------------------------------------------------------

// A named lock that exists once per session ("Local\<name>" on Windows; natively an exclusive lock
// on a file in the user's runtime folder). Held until the object is destroyed.
class SessionLock {
 public:
  virtual ~SessionLock() = default;
};

// Takes the lock when nobody in this session holds it; nullptr when someone does (or it cannot be
// made). The layer's own, behind HelperPrograms::trySessionLock.
std::unique_ptr<SessionLock> trySessionLock(std::string_view name);

// Tries `take` up to `attempts` times, waiting `pauseMs` between tries; nullptr when every try
// failed. The pause is a parameter so tests can run it without waiting.
std::unique_ptr<SessionLock> takeWithRetries(const std::function<std::unique_ptr<SessionLock>()>& take, int attempts,
                                             const std::function<void()>& pause);

// ---- the tray helper's window -------------------------------------------------------------------

// The helper's hidden window and its notification icon (whose operations are the TrayIcon ones of
// tray.hpp, on this window). create(), showMenu() and runLoop() belong to the thread that created
// the window (the UI thread); the icon operations may be called from any thread (the poll task
// calls them too); postQuit() from any thread.
class TrayHost {
 public:
  // What the window hands on: a mouse message of the icon (WM_LBUTTONUP 514, WM_RBUTTONUP 517).
  using IconClick = std::function<void(uint32_t mouseMessage)>;

  virtual ~TrayHost() = default;
  // Registers the class "TarnlinkTrayHelper", creates the hidden window "Tarnlink", registers
  // "TaskbarCreated" (the icon is added again when it comes, with the tip it had) and adds the
  // icon, whose first tip is the product name and this program's version.
  virtual Error create(IconClick onClick) = 0;
  virtual void setTip(const std::string& text) = 0;
  virtual void showBalloon(const std::string& title, const std::string& text) = 0;
  virtual void removeIcon() = 0;
  // Shows the menu at the cursor and returns the chosen identifier (0 for none). UI thread.
  virtual uint32_t showMenu(const std::vector<MenuItem>& items) = 0;
  // Runs the message loop until postQuit() (the window and its icon go with the object).
  virtual void runLoop() = 0;
  // Posts the quit message (wmQuit) to the window; any thread.
  virtual void postQuit() = 0;
};

// The build's helper window: Win32, or natively one that prints tips and balloons on the console
// and keeps what it showed for tests. The layer's own, behind HelperPrograms::makeTrayHost.
std::unique_ptr<TrayHost> makeTrayHost();

// ---- which program opens windows ---------------------------------------------------------------

// The machine-wide key of the installed service and its version value.
inline constexpr std::string_view kServiceKey = "Software\\Tarnlink";
// The "Version" value of the service key ("" when the service is not installed).
std::string serviceVersion(sys::Registry& reg);

// The installed service's program file when the service is installed (a non-empty Version) and
// that file exists; otherwise the running program file.
std::string programForWindows(sys::Registry& reg, const std::function<bool(const std::string&)>& exists,
                              const std::string& serviceExe, const std::string& currentProgram);
// The same with the running program file of `loc` (without the suffix of an update swap,
// withoutOldSuffix) and the installed one of `loc`.
std::string programForWindows(sys::Registry& reg, sys::Locations& loc);

// A file (not a folder) exists at `path`.
bool fileExists(const std::string& path);

// Only web addresses (http:// or https://) are handed to a window, to Edge or to the default
// handler, so a --window argument can never make the shell run a program.
bool isWebAddress(std::string_view url);

// Opens the dashboard: starts `program` with "--window" and the URL without waiting; when that
// fails, `shellOpen` gets the URL (the default browser).
void openSettingsWindowWith(const std::string& url, const std::string& program,
                            const std::function<Error(const std::string&, const std::vector<std::string>&)>& start,
                            const std::function<void(const std::string&)>& shellOpen);

// ---- the settings window ------------------------------------------------------------------------

struct WindowRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowRect&) const = default;
};
struct WorkArea {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// 1220 x 900 at 96 DPI, scaled by the system DPI, each cut to the work area, centred in it.
WindowRect settingsWindowRect(uint32_t dpi, const WorkArea& area);

// The WebView2 runtime's embedded-browser library, or "" when none is installed: the first of the
// three EdgeUpdate client keys (HKLM 32-bit view, HKLM, HKCU) whose "location" and "pv" are set
// and whose pv is not "0.0.0.0", and there the first of
//   location\pv\EBWebView\x64\EmbeddedBrowserWebView.dll,  location\pv\EmbeddedBrowserWebView.dll
// that exists. A key whose files are missing passes the search on to the next key.
std::string webView2DLL(sys::Registry& reg, const std::function<bool(const std::string&)>& exists);

// A program and its arguments.
struct Launch {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Launch&) const = default;
};

// Edge in app mode on `url`: the default value of HKLM "...\App Paths\msedge.exe" when it names a
// file that exists, with "--app=<url>" and "--window-size=1220,900"; empty program when there is
// no Edge.
Launch appStyleBrowser(sys::Registry& reg, const std::function<bool(const std::string&)>& exists,
                       const std::string& url);

// Starts Edge in app mode on `url`, else opens it with the default handler.
void openAppStyleBrowser(sys::Registry& reg, const std::function<bool(const std::string&)>& exists,
                         const std::string& url,
                         const std::function<Error(const std::string&, const std::vector<std::string>&)>& start,
                         const std::function<void(const std::string&)>& shellOpen);

// The version watcher's decision, made every 5 s: hand over to the program of `version` when it
// is set, differs from `own` and was not handed over to before (`handedOver`, updated here). A
// window that was itself started by a hand-over starts with `handedOver` set to the version it
// found, so an update that left the old program file in place cannot close and reopen the window
// every five seconds.
bool windowHandOverDue(const std::string& version, const std::string& own, std::string& handedOver);

struct SettingsWindowOptions {
  std::string url;
  bool wait = false;  // --wait: an older window may still be closing
};

// The whole "--window" mode; returns the process exit code when the window has closed. The layer's
// own, behind HelperPrograms::runSettingsWindow.
int runSettingsWindow(const SettingsWindowOptions& opts);

// The desktop helpers' processes as the Platform hands them out (Platform::helpers): the
// per-session lock each takes, the tray helper's window and the settings window.
class HelperPrograms {
 public:
  virtual ~HelperPrograms() = default;
  virtual std::unique_ptr<SessionLock> trySessionLock(std::string_view name) = 0;
  virtual std::unique_ptr<TrayHost> makeTrayHost() = 0;
  virtual int runSettingsWindow(const SettingsWindowOptions& opts) = 0;
};

}  // namespace tarnlink::platform
