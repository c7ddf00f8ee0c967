// The engine's seam for operating-system effects. The engine keeps every decision and every number
// (absolute-move normalisation, park point, cursor-worker coalescing); these interfaces only carry
// them out. One implementation per build: platform/win32 (real Win32) and platform/headless (an
// in-memory desk, cursor and UI queue that tests drive and inspect).
//
// The aggregate `Platform` holds one pointer per interface. Adding an interface is one member here
// plus one line in each build's factory (makePlatform).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/version.hpp"
#include "platform/system.hpp"

namespace tarnlink::sys {
class ServiceControl;  // platform/service.hpp
}

namespace tarnlink::platform {

// ---- records ---------------------------------------------------------------------------------

// A monitor's full rectangle in virtual-screen coordinates; right and bottom exclusive.
struct MonitorRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const MonitorRect&) const = default;
};

// Virtual-screen and primary-screen metrics (SM_XVIRTUALSCREEN.., SM_CXSCREEN, SM_CYSCREEN).
struct ScreenMetrics {
  int32_t left = 0, top = 0, width = 0, height = 0;  // the virtual screen
  int32_t primaryWidth = 0, primaryHeight = 0;       // the primary monitor
  bool operator==(const ScreenMetrics&) const = default;
};

// One INPUT record for SendInput, exactly as the engine computed it.
struct InputRecord {
  enum class Kind : uint32_t { Mouse = 0, Keyboard = 1 };
  Kind kind = Kind::Mouse;
  // Mouse: dx, dy, mouseData, flags. Keyboard: vk, scan, flags.
  int32_t dx = 0, dy = 0;
  uint32_t mouseData = 0;
  uint16_t vk = 0, scan = 0;
  uint32_t flags = 0;
  uint64_t extraInfo = kInjectMarker;
  bool operator==(const InputRecord&) const = default;
};

// Low-level hook records as Windows delivers them.
struct MouseHookEvent {
  int32_t x = 0, y = 0;     // screen position
  uint32_t mouseData = 0;   // wheel delta or extra-button number in the upper 16 bits
  uint64_t extraInfo = 0;
};
struct KeyHookEvent {
  uint32_t vk = 0, scan = 0;
  uint32_t flags = 0;       // bit 0 extended key, bit 7 key up
  uint64_t extraInfo = 0;
};

// Who the hook procedures call. Return true to swallow the event. Called on the UI thread.
class HookSink {
 public:
  virtual ~HookSink() = default;
  virtual bool onMouse(uint32_t message, const MouseHookEvent& ev) = 0;
  virtual bool onKey(const KeyHookEvent& ev) = 0;
};

// What both layers' hook procedures do with one event: hand it to `sink` (may be null) unless it is
// our own injection (kInjectMarker). True when the sink swallows it; a sink that throws lets the
// event pass, as no exception may leave a hook procedure.
bool dispatchMouseHook(HookSink* sink, uint32_t message, const MouseHookEvent& ev);
bool dispatchKeyHook(HookSink* sink, const KeyHookEvent& ev);

// The window messages that the UI thread's mailbox (the tray window) carries.
inline constexpr uint32_t wmTrayIcon = 1025;
inline constexpr uint32_t wmQuit = 1034;
inline constexpr uint32_t wmBalloon = 1035;
inline constexpr uint32_t wmShowZone = 1044;
inline constexpr uint32_t wmHideZone = 1045;
inline constexpr uint32_t wmApplyDrop = 1046;

// Handler of a private message posted to the mailbox; runs on the UI thread.
using MailHandler = std::function<void(uint32_t msg, uintptr_t wParam, intptr_t lParam)>;

// ---- interfaces ------------------------------------------------------------------------------

// Input injection, the cursor and the low-level hooks.
class Input {
 public:
  virtual ~Input() = default;
  // SendInput with one record (count 1, size 40). The result is not examined.
  virtual void sendInput(const InputRecord& rec) = 0;
  // SendInput with every record in one call (count n, size 40): the system injects them in this
  // order with nothing in between. Nothing for an empty list; the result is not examined.
  virtual void sendInputs(std::span<const InputRecord> recs) = 0;
  virtual void setCursorPos(int32_t x, int32_t y) = 0;
  // Installs the mouse hook, then the keyboard hook, both calling `sink` (for the rest of the
  // process). Returns the removal action (mouse hook first, then keyboard hook). Call on the UI
  // thread.
  virtual Result<std::function<void()>> installHooks(HookSink& sink) = 0;
};

// The raw calls behind replacing and restoring the system cursors; the engine holds the
// bookkeeping (saved copies, marker file). Handles are opaque to the engine.
class SystemCursors {
 public:
  using Handle = uintptr_t;
  virtual ~SystemCursors() = default;
  // LoadCursorW(no module, id) then CopyIcon; 0 if either fails.
  virtual Handle copyCursor(uint32_t id) = 0;
  // CreateCursor 32 x 32, hot spot (0, 0), every pixel transparent; 0 on failure.
  virtual Handle createBlankCursor() = 0;
  // SetSystemCursor(handle, id): the system takes ownership of `handle`.
  virtual bool setSystemCursor(Handle handle, uint32_t id) = 0;
  // SystemParametersInfoW(SPI_SETCURSORS, 0, null, 0): reload the user's cursor scheme.
  virtual bool reloadCursorScheme() = 0;
};

// Screen metrics and monitors.
class Display {
 public:
  virtual ~Display() = default;
  virtual ScreenMetrics metrics() = 0;
  // EnumDisplayMonitors: every monitor's full rectangle, in the order the system gives them.
  virtual std::vector<MonitorRect> monitors() = 0;
};

// The UI thread: its mailbox window, the message loop, message boxes, shell opening.
class Ui {
 public:
  virtual ~Ui() = default;
  // Creates the hidden mailbox window on the calling thread (the UI thread); `handler` receives
  // the private messages (wmQuit included). `icon` asks for the notification-area icon.
  virtual Error createTrayWindow(bool icon, MailHandler handler) = 0;
  // A value that identifies the mailbox window, 0 until it exists (the App's trayHwnd).
  virtual uintptr_t trayWindow() = 0;
  // Posts a private message to the mailbox; callable from any thread; false if there is none.
  virtual bool post(uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0) = 0;
  // Runs the message loop on the UI thread until quitLoop() is called on that thread.
  virtual void runLoop() = 0;
  // Ends runLoop (PostQuitMessage); called by the wmQuit handler on the UI thread.
  virtual void quitLoop() = 0;
  // Destroys the mailbox window (and its icon); UI thread.
  virtual void destroyTrayWindow() = 0;
  // MessageBoxW with no owner and MB_SETFOREGROUND added; returns the button pressed.
  virtual int messageBox(const std::string& title, const std::string& text, uint32_t flags) = 0;
  // A message for the person who started the program (its version, its options): Win32 a
  // message box titled "Tarnlink" with the information icon; natively a line on standard output.
  virtual void tell(const std::string& text) { (void)text; }
  // A line for the terminal the program runs in (the native node's dashboard address, "already
  // running"): natively standard output; the Windows program has no console and shows nothing.
  virtual void consoleLine(const std::string& text) { (void)text; }
  // ShellExecuteW "open" with SW_SHOWNORMAL; the result is ignored.
  virtual void shellOpen(const std::string& target) = 0;
  // Opens the dashboard at `url` in the settings window: the program file that opens windows
  // (programForWindows, helpers.hpp) started with "--window" and the URL, without waiting; the
  // default browser when it cannot be started. Any thread.
  virtual void openSettingsWindow(const std::string& url) = 0;
};

// Process-level facilities.
class Process {
 public:
  virtual ~Process() = default;
  // One engine per session: Win32 named mutex "Local\Tarnlink.SingleInstance"; headless: a lock
  // on a file in `dataDir`. With `wait`, retries every 0.5 s, at most 42 attempts. The lock is
  // kept for the life of the process (headless: until release()).
  virtual bool acquireSingleInstance(bool wait, const std::string& dataDir) = 0;
  virtual void releaseSingleInstance() = 0;
  // The engine has ended (also when it stopped during start-up). Headless: the lock is let go, so
  // that a test can start the next engine in the same process. Win32: nothing; the mutex stays
  // held until the process ends, so a new engine never starts beside one that is still ending.
  virtual void engineEnded() = 0;
  // Raises the calling thread's and the process's scheduling priority.
  virtual void boostResponsiveness() = 0;
  // Starts noticing the process's termination requests, where the process gets them (SIGINT and
  // SIGTERM natively), and says whether it does: on Windows a quit comes through the tray window
  // and this returns false.
  virtual bool catchTerminate() = 0;
  // After catchTerminate(): blocks until a termination request has come (true) or until
  // stopTerminateWait() is called (false, at once for every later call).
  virtual bool waitTerminate() = 0;
  virtual void stopTerminateWait() = 0;
  // The version of the system (Win32: RtlGetVersion, which the compatibility manifest does not
  // shim; headless: osVersionIn the platform's registry).
  virtual sys::OsVersion osVersion() = 0;
  // The number of logical processors this process may run on (at least 1).
  virtual int usableProcessors() = 0;
  // Whether the log is also shown on the console: natively, where the node runs in a terminal;
  // the Windows program has no console and keeps its log in the file alone.
  virtual bool showsLogOnConsole() = 0;
};

// ---- the aggregate ---------------------------------------------------------------------------

class Clipboard;  // platform/clipboard.hpp
class AgentSide;  // platform/agents.hpp
class Files;      // platform/files.hpp
class TrayIcon;   // platform/tray.hpp
class DropZoneWindow;  // platform/dropzone.hpp
class HttpClient;      // platform/httpclient.hpp
class HelperPrograms;  // platform/helpers.hpp
class ServiceHosting;  // platform/agents.hpp

struct Platform {
  Input* input = nullptr;
  SystemCursors* cursors = nullptr;
  Display* display = nullptr;
  Ui* ui = nullptr;
  Process* process = nullptr;
  Clipboard* clipboard = nullptr;  // platform/clipboard.hpp
  Files* files = nullptr;          // platform/files.hpp
  // The service, the console session and programs started in the signed-in user's session.
  sys::ServiceControl* services = nullptr;  // platform/service.hpp
  TrayIcon* tray = nullptr;        // platform/tray.hpp
  DropZoneWindow* zone = nullptr;  // platform/dropzone.hpp
  // An agent's input desktop and the service host's stop event.
  AgentSide* agentSide = nullptr;  // platform/agents.hpp
  // Child tools, elevation, program-file copies and the shell's notifications.
  sys::ChildTools* tools = nullptr;        // platform/system.hpp
  // The registry: Windows' own, or natively a MemoryRegistry of this platform object's.
  sys::Registry* registry = nullptr;       // platform/system.hpp
  // The fixed install locations and the running program file.
  sys::Locations* locations = nullptr;     // platform/system.hpp
  // HTTP requests: the loopback calls to an engine, the release server.
  HttpClient* http = nullptr;              // platform/httpclient.hpp
  // The desktop helpers' processes: session locks, the tray helper's window, the settings window.
  HelperPrograms* helpers = nullptr;       // platform/helpers.hpp
  // The service host: its dispatcher and the agents it starts.
  ServiceHosting* serviceHost = nullptr;   // platform/agents.hpp
  // Time, for every delay and window of the engine: the system's steady clock when null; tests
  // hand in a base::TestClock.
  base::Clock* clock = nullptr;  // base/clock.hpp
  // Other interfaces are added here, one member each.
};

// The owner of a build's platform objects; keeps them alive while `platform` is in use.
class PlatformHost {
 public:
  virtual ~PlatformHost() = default;
  Platform platform;
};

// Options of the headless build (ignored by Win32, which asks the system).
struct PlatformOptions {
  std::vector<MonitorRect> monitors{{0, 0, 1920, 1080}};  // the first is the primary
};

// The build's platform: Win32 in the Windows build, headless natively.
std::unique_ptr<PlatformHost> makePlatform(const PlatformOptions& opts = {});

}  // namespace tarnlink::platform
