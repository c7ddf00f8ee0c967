// The headless platform: an in-memory desk of configurable monitors, a cursor, a record of injected
// input and cursor calls, a UI mailbox served by a message-queue loop, and a way to feed hook events.
// Used by the native tests and by the Linux node. Every method is thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/thread_annotations.hpp"
#include "platform/headless/clipboard_headless.hpp"
#include "platform/headless/dropzone_headless.hpp"
#include "platform/headless/files_headless.hpp"
#include "platform/headless/agents_headless.hpp"
#include "platform/headless/service_headless.hpp"
#include "platform/headless/system_headless.hpp"
#include "platform/headless/tray_headless.hpp"
#include "platform/platform.hpp"
#include "platform/programs.hpp"

namespace tarnlink::platform::headless {

// The value that stands for the headless tray window's handle.
inline constexpr uintptr_t kTrayWindow = 1;

// The newest entries of a record that a long-running node would otherwise grow without end (a
// million injected moves, a switch of the focus every few seconds for weeks). Not thread-safe: the
// owner's lock guards it.
template <class T>
class RecentRecord {
 public:
  static constexpr size_t kKept = 10'000;
  void push(T v) {
    if (items_.size() == kKept) items_.pop_front();
    items_.push_back(std::move(v));
    ++total_;
  }
  std::vector<T> all() const { return {items_.begin(), items_.end()}; }
  void clear() { items_.clear(); }
  // How many were recorded since the start, including those no longer kept.
  uint64_t total() const { return total_; }

 private:
  std::deque<T> items_;
  uint64_t total_ = 0;
};

class HeadlessInput : public Input {
 public:
  explicit HeadlessInput(class HeadlessDisplay& display) : display_(display) {}
  void sendInput(const InputRecord& rec) override;
  void sendInputs(std::span<const InputRecord> recs) override;
  void setCursorPos(int32_t x, int32_t y) override;
  Result<std::function<void()>> installHooks(HookSink& sink) override;

  // Plays one event through the hook procedure as Windows would: events carrying the marker, and
  // events that arrive while no hook is installed, pass (false) without reaching the sink; a fault
  // inside the sink is contained and the event passes. True when the sink swallowed it.
  bool feedMouse(uint32_t message, const MouseHookEvent& ev);
  bool feedKey(const KeyHookEvent& ev);

  // The cursor position (SetCursorPos, or where an absolute injected move put it).
  std::pair<int32_t, int32_t> cursor() const;
  // The newest injected records (RecentRecord::kKept of them at most), oldest first.
  std::vector<InputRecord> injected() const;
  // Every record injected since the start.
  uint64_t injectedTotal() const;
  void clearInjected();
  // How many records each of the newest injection calls carried (sendInput: 1), oldest first;
  // cleared with the injected records.
  std::vector<size_t> injectCalls() const;
  std::vector<std::pair<int32_t, int32_t>> cursorMoves() const;  // the newest SetCursorPos calls
  bool hooksInstalled() const;
  // Makes the next installHooks fail with `text` (empty: succeed).
  void failHooks(std::string text);

 private:
  HeadlessDisplay& display_;
  mutable base::Mutex mu_;
  void injectLocked(const InputRecord& rec, const ScreenMetrics& m) REQUIRES(mu_);
  RecentRecord<InputRecord> injected_ GUARDED_BY(mu_);
  RecentRecord<size_t> calls_ GUARDED_BY(mu_);
  RecentRecord<std::pair<int32_t, int32_t>> cursorMoves_ GUARDED_BY(mu_);
  int32_t cx_ GUARDED_BY(mu_) = 0;
  int32_t cy_ GUARDED_BY(mu_) = 0;
  HookSink* sink_ GUARDED_BY(mu_) = nullptr;
  std::string hookFailure_ GUARDED_BY(mu_);
};

class HeadlessCursors : public SystemCursors {
 public:
  Handle copyCursor(uint32_t id) override;
  Handle createBlankCursor() override;
  bool setSystemCursor(Handle handle, uint32_t id) override;
  bool reloadCursorScheme() override;

  // The newest calls made, in order: "copy <id>", "blank", "set <id> <blank|copy>", "reload".
  std::vector<std::string> calls() const;
  void clearCalls();
  // True while every system cursor is a blank one.
  bool blank() const;

 private:
  mutable base::Mutex mu_;
  RecentRecord<std::string> calls_ GUARDED_BY(mu_);
  uintptr_t next_ GUARDED_BY(mu_) = 1;
  std::vector<uintptr_t> blanks_ GUARDED_BY(mu_);  // handles made by createBlankCursor
  std::vector<uint32_t> blankIds_ GUARDED_BY(mu_);
};

class HeadlessDisplay : public Display {
 public:
  explicit HeadlessDisplay(std::vector<MonitorRect> monitors) : monitors_(std::move(monitors)) {}
  ScreenMetrics metrics() override;
  std::vector<MonitorRect> monitors() override;
  // Replaces the monitors (the first is the primary).
  void setMonitors(std::vector<MonitorRect> monitors);

 private:
  base::Mutex mu_;
  std::vector<MonitorRect> monitors_ GUARDED_BY(mu_);
};

class HeadlessUi : public Ui {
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
  // Both write the line to standard output and keep it for said().
  void tell(const std::string& text) override;
  void consoleLine(const std::string& text) override;

  // Runs `fn` on the UI thread (inside runLoop), like a hook event or window message would.
  bool postTask(std::function<void()> fn);
  // Handles every message and task queued so far on the calling thread, which stands in for the
  // UI thread of a test that runs no loop; returns how many there were.
  size_t pumpPending();
  // The newest messages handled by the mailbox, in order.
  std::vector<uint32_t> handled() const;
  struct Box { std::string title, text; uint32_t flags; };
  std::vector<Box> boxes() const;
  std::vector<std::string> opened() const;
  // What tell() and consoleLine() wrote, in order.
  std::vector<std::string> said() const;
  bool iconShown() const;
  // Waits until runLoop is running (for harnesses that feed it from another thread).
  bool waitRunning(int timeoutMs);
  // The icon operations the tray window uses for its notification icon.
  void setTray(HeadlessTray* tray) { tray_ = tray; }
  // The shell restarts: every icon goes, and the tray window adds its own again on the UI thread,
  // as it does for "TaskbarCreated".
  void restartShell();

 private:
  struct Item {
    uint32_t msg;
    uintptr_t wParam;
    intptr_t lParam;
    std::function<void()> task;
  };
  // Caller holds mu_ and the queue is not empty.
  void runFront() REQUIRES(mu_);
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Item> queue_ GUARDED_BY(mu_);
  MailHandler handler_ GUARDED_BY(mu_);
  bool window_ GUARDED_BY(mu_) = false;
  bool icon_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  RecentRecord<uint32_t> handled_ GUARDED_BY(mu_);
  std::vector<Box> boxes_ GUARDED_BY(mu_);
  std::vector<std::string> opened_ GUARDED_BY(mu_);
  std::vector<std::string> said_ GUARDED_BY(mu_);
  HeadlessTray* tray_ = nullptr;  // set once, while the platform is wired
};

class HeadlessProcess : public Process {
 public:
  ~HeadlessProcess() override;
  bool acquireSingleInstance(bool wait, const std::string& dataDir) override;
  void releaseSingleInstance() override;
  void boostResponsiveness() override;
  void engineEnded() override { releaseSingleInstance(); }
  bool catchTerminate() override;
  bool waitTerminate() override;
  void stopTerminateWait() override;
  sys::OsVersion osVersion() override;
  int usableProcessors() override;
  bool showsLogOnConsole() override { return true; }
  bool boosted() const { return boosted_; }
  // Where osVersion reads the version numbers (the platform's registry).
  void setRegistry(sys::Registry* reg) { registry_ = reg; }

 private:
  sys::Registry* registry_ = nullptr;
  int fd_ = -1;
  bool boosted_ = false;
  // Written to by stopTerminateWait() (never drained, so every later wait ends at once).
  base::Mutex stopMu_;
  int stopPipe_[2] GUARDED_BY(stopMu_) = {-1, -1};
  bool stopped_ GUARDED_BY(stopMu_) = false;
  int stopReadEnd();
};

class HeadlessPlatform : public PlatformHost {
 public:
  explicit HeadlessPlatform(const PlatformOptions& opts = {});
  HeadlessDisplay display;
  HeadlessInput input;
  HeadlessCursors cursors;
  HeadlessUi ui;
  HeadlessProcess process;
  HeadlessClipboard clipboard;
  HeadlessFiles files;
  sys::headless::HeadlessServiceControl services;
  HeadlessTray tray;
  HeadlessDropZone zone;
  HeadlessAgentSide agentSide;
  // This platform's own registry: empty at first; tests write into it what they need.
  std::unique_ptr<sys::Registry> registry = sys::makeMemoryRegistry();
  sys::headless::HeadlessLocations locations;
  ProgramsOfThisBuild programs;
};

}  // namespace tarnlink::platform::headless
