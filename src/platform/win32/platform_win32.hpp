// The Win32 side of the engine's seam: low-level hooks, SendInput, the cursor and the system
// cursors, monitors, the tray window as the UI thread's mailbox and its message loop, the
// single-instance mutex and the thread priority. Declared here so the Windows tests can reach it.
#pragma once

#include <functional>
#include <mutex>

#include "platform/agents.hpp"
#include "platform/platform.hpp"
#include "platform/programs.hpp"
#include "platform/win32/clipboard_win32.hpp"
#include "platform/win32/files_win32.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/dropzone_win32.hpp"
#include "platform/win32/tray_win32.hpp"

namespace tarnlink::platform::win32 {

class Win32Input : public Input {
 public:
  void sendInput(const InputRecord& rec) override;
  void sendInputs(std::span<const InputRecord> recs) override;
  void setCursorPos(int32_t x, int32_t y) override;
  Result<std::function<void()>> installHooks(HookSink& sink) override;
};

class Win32Cursors : public SystemCursors {
 public:
  Handle copyCursor(uint32_t id) override;
  Handle createBlankCursor() override;
  bool setSystemCursor(Handle handle, uint32_t id) override;
  bool reloadCursorScheme() override;
};

class Win32Display : public Display {
 public:
  ScreenMetrics metrics() override;
  std::vector<MonitorRect> monitors() override;
};

class Win32Ui : public Ui {
 public:
  Error createTrayWindow(bool icon, MailHandler handler) override;
  uintptr_t trayWindow() override;
  bool post(uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0) override;
  void runLoop() override;
  void quitLoop() override;
  void destroyTrayWindow() override;
  int messageBox(const std::string& title, const std::string& text, uint32_t flags) override;
  void shellOpen(const std::string& target) override;
  void openSettingsWindow(const std::string& url) override;
  void tell(const std::string& text) override;
  // The icon operations the tray window uses for its notification icon.
  void setTray(TrayIcon* tray) { tray_ = tray; }

 private:
  TrayIcon* tray_ = nullptr;
};

class Win32Process : public Process {
 public:
  bool acquireSingleInstance(bool wait, const std::string& dataDir) override;
  // The engine keeps the mutex for the life of the process; tests close it with this.
  void releaseSingleInstance() override;
  void boostResponsiveness() override;
  void engineEnded() override {}
  bool catchTerminate() override { return false; }
  bool waitTerminate() override { return false; }
  void stopTerminateWait() override {}
  sys::OsVersion osVersion() override;
  int usableProcessors() override;
  bool showsLogOnConsole() override { return false; }

 private:
  tarnlink::win32::Handle mutex_;
};

// The agent's side: the real input desktop and the service host's stop event.
class Win32AgentSide : public AgentSide {
 public:
  std::string inputDesktopName() override;
  std::unique_ptr<StopEvent> openStopEvent() override;
};

class Win32Platform : public PlatformHost {
 public:
  Win32Platform();
  Win32Input input;
  Win32Cursors cursors;
  Win32Display display;
  Win32Ui ui;
  Win32Process process;
  Win32Files files;
  Win32Clipboard clipboard;
  Win32Tray tray;
  Win32DropZone zone;
  Win32AgentSide agentSide;
  ProgramsOfThisBuild programs;
};

// Tests: sees every event that reaches the hook procedures (before the decision), with whether
// it was passed on. Empty to stop. Called on the hook thread.
struct HookSeen {
  bool mouse = false;
  uint32_t message = 0;
  MouseHookEvent m;
  KeyHookEvent k;
  bool passed = true;
};
void setHookObserver(std::function<void(const HookSeen&)> fn);

}  // namespace tarnlink::platform::win32
