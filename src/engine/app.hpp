// The engine's central record: one App per engine process, with its one mutex `mu`. Every hook,
// handler and task takes `mu` briefly and never holds it across network, disk, clipboard or
// window-message work. Each field below is guarded by `mu` unless its comment says otherwise.
//
// Other parts of the engine live in files of their own (peers, discovery, clipboard, events,
// transfers, updates) and reach the App through these fields; the App hands work on to the parts
// behind the interfaces of engine/parts.hpp (clipboard, notifier, fileReceiver, updates, mail),
// which their install functions, runEngine (app/engine_mode.cpp) or a test set.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/role.hpp"
#include "base/thread_annotations.hpp"
#include "config/config.hpp"
#include "engine/cursors.hpp"
#include "engine/parts.hpp"
#include "engine/peer.hpp"
#include "engine/peer_table.hpp"
#include "engine/queue.hpp"
#include "engine/tasks.hpp"
#include "engine/transfer_list.hpp"
#include "geom/geom.hpp"
#include "platform/platform.hpp"
#include "update/manifest.hpp"

namespace tarnlink::engine {

using MasterKey = std::array<std::byte, 32>;

// The drop zone currently shown on this PC.
struct ZoneState {
  bool shown = false;
  // Counts the requests to show the zone: a delayed hide carries the count it was asked at and
  // does nothing once a newer request has come.
  int64_t showCount = 0;
  geom::Dir dir = geom::Dir::None;
  std::string target;
  int32_t x = 0, y = 0;
  double alongEdge = 0;  // where along the edge the drag reached it, 0 to 1 (Desk::AlongEdge)
  bool local = false;
  // A delayed hide is on its way; a new request for the same place must outdate it.
  bool hidePending = false;
};

// A zone asked to hide goes this long after the request, unless a newer request came meanwhile:
// time for a drop that ends the drag to arrive first.
inline constexpr std::chrono::milliseconds kZoneHideDelay{800};

// A drop that a peer announced and this PC must act on.
struct PendingDrop {
  std::string From;
  std::string Target;
  geom::Dir Dir = geom::Dir::None;
};

// A key sent to a peer or injected here: scan code and injection flags.
struct KeyRecord {
  uint16_t Scan = 0;
  uint32_t Flags = 0;
  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

// Update progress shown on the dashboard.
struct UpdateState {
  bool Checking = false, Installing = false, Available = false;
  std::optional<update::Manifest> Latest;  // the manifest of the last successful check
  std::string Error, LastCheck;
  int Progress = 0;  // download progress in percent
};

// One entry of the tray helper's event feed.
struct TrayEvent {
  int64_t Seq = 0;
  std::string Kind;  // "balloon"
  std::string Title, Text, Path;
  std::vector<std::string> Items;
};

// Where this PC's own mouse and keyboard go, kept by the input hooks: the PC with the focus, the
// virtual cursor on it, and what is held down here or on that PC, so that every key and button
// sent there is released when the focus leaves it.
struct Control {
  std::string focus;     // the PC with the focus ("" while it is this PC)
  int32_t vx = 0, vy = 0;  // the virtual cursor on that PC's desk
  geom::Point park;      // where this PC's own cursor waits meanwhile
  int btnDown = 0;       // buttons held down on this PC's mouse
  bool gameLock = false;  // the focus stays where it is
  bool gameLockKeyHeld = false;   // the G of Ctrl+Alt+G is down: its up is swallowed whatever is held then
  std::unordered_map<uint32_t, bool> physDown;  // keys held down on this PC's keyboard
  // Keys whose down was passed to this PC's own system and that have not come up since: their
  // auto-repeated downs and their up belong to this PC even while a peer has the focus.
  std::unordered_map<uint32_t, bool> localKeys;
  std::unordered_map<uint16_t, KeyRecord> sentKeys;  // keys held down on the focused PC
  std::unordered_map<uint8_t, bool> sentBtns;        // buttons held down on the focused PC
  std::string zoneSent;  // the drop zone asked of the focused PC ("target/dir"; "" when none)
};

// The notices for the user: the event feed that the tray helper reads (a service agent's notices)
// and the balloon the per-user program's tray window shows next.
struct Feed {
  std::vector<TrayEvent> events;  // the newest ones, oldest first
  int64_t seq = 0;                // the sequence number of the newest event
  std::pair<std::string, std::string> balloon;  // title and text
};

// Input injected here for the PC that controls this one. Every key and button still held is
// released when control ends, so none stays down.
struct RemoteInput {
  std::string controlledBy;                      // the controlling PC ("" when none)
  std::unordered_map<uint16_t, KeyRecord> keys;  // keys held down, by virtual key
  std::unordered_map<uint8_t, bool> buttons;     // buttons held down
};

struct UsageCounters {
  int64_t Switches = 0, FilesSent = 0, BytesSent = 0, FilesReceived = 0, GameLocks = 0, ClipSyncs = 0;
};

struct IntegrityState {
  std::string Status, Detail, SHA256, Checked;
};

using Point = geom::Point;

class App;

// What the frames of one read inject, gathered and then handed to the system in one call: an
// absolute move that directly follows another replaces it; buttons, wheel turns and keys are kept
// whole and in order. Reused from read to read, so it allocates only while it grows.
class InputBatch {
 public:
  void add(const platform::InputRecord& r);
  std::span<const platform::InputRecord> records() const { return recs_; }
  bool empty() const { return recs_.empty(); }
  void clear() { recs_.clear(); }

 private:
  std::vector<platform::InputRecord> recs_;
};

class App : public platform::HookSink {
 public:
  App(config::Config cfg, platform::Platform plat, MasterKey master, std::string dataDir = {},
      Role role = Role::User);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- state, guarded by `mu` ------------------------------------------------------------------
  mutable base::Mutex mu;
  config::Config cfg GUARDED_BY(mu);
  MasterKey master GUARDED_BY(mu){};
  // Counts the changes of the security key: a connection remembers it with the key it shook
  // hands with, and one whose count is no longer current is never registered.
  uint64_t keyGen GUARDED_BY(mu) = 0;
  // One record per PC: its registered connection, its dial task, what discovery heard of it, and
  // its status text (engine/peer_table.hpp).
  PeerTable pcs GUARDED_BY(mu);
  // Machine name to where it last proved the key (kept for the run; a rename drops the old name).
  std::unordered_map<std::string, Proven> proven GUARDED_BY(mu);
  OneShot quit;  // not guarded; raising it twice does nothing
  // Called when the dial loop has something new to look at: a peer went, the layout changed, the
  // engine ends. With every PC of the layout connected the loop sleeps until then.
  Wakeup dialWake;  // not guarded
  Control control GUARDED_BY(mu);
  RemoteInput remote GUARDED_BY(mu);
  ZoneState zone GUARDED_BY(mu);
  PendingDrop pendingDrop GUARDED_BY(mu);
  geom::Desk localDesk GUARDED_BY(mu);
  uint32_t clipSeq GUARDED_BY(mu) = 0;
  BoundedQueue<bool> cursorCh{16};  // not guarded
  UpdateState upd GUARDED_BY(mu);
  uintptr_t trayHwnd GUARDED_BY(mu) = 0;
  int exitCode GUARDED_BY(mu) = 0;
  Feed feed GUARDED_BY(mu);
  UsageCounters usage GUARDED_BY(mu);
  IntegrityState integrity GUARDED_BY(mu);
  // What the user is told about a settings file that could not be used as it stood at start
  // ("" when it could); the dashboard shows it as a banner.
  std::string settingsNotice GUARDED_BY(mu);

  // ---- not guarded: set before the App is shared ------------------------------------------------
  platform::Platform plat;
  // The clock of every delay and window (the platform's; the steady clock when it has none).
  base::Clock& clock;
  // The thread of the message loop, the only one that drives the tray and the zone window: the
  // first of its ways in that runs (a message, a drop) takes the role, and in a debug build one
  // reached from another thread ends the process.
  base::ThreadRole ui{"the UI thread"};
  // The data folder: settings, log and the cursor marker live there.
  std::string dataDir;
  // The per-user program or the service's agent (which runs as the system account: its notices
  // go to the event feed, its file work runs as the signed-in user).
  Role role = Role::User;
  // The saved system cursors (hidden while a peer has the focus); its own lock.
  std::unique_ptr<SystemCursorState> cursorState;
  // The parts the App hands work on to (engine/parts.hpp); an empty one does nothing.
  std::unique_ptr<ClipboardSharing> clipboard;
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<FileReceiver> fileReceiver;
  std::weak_ptr<UpdateControl> updates;  // the Updater, which runEngine owns
  // The handlers of the tray window's private messages other than wmQuit, by message number.
  std::map<uint32_t, std::shared_ptr<MailHandler>> mail;
  // The 20 most recent file transfers of this engine (engine/transfer_list.hpp); its own mutex,
  // taken after `mu` when both are held.
  TransferList transfers;
  // Background work that must not run under `mu` or on the hook thread (logs, notifications,
  // delayed hides; the clipboard on a lane of its own). Joined when the App ends.
  Tasks tasks;

  // ---- start-up and shutdown -------------------------------------------------------------------
  // The current master key (taken under `mu`), and the keyGen it belongs to.
  MasterKey masterKey() const EXCLUDES(mu);
  MasterKey masterKey(uint64_t& gen) const EXCLUDES(mu);
  // Raises `quit` once; later calls do nothing.
  void raiseQuit();
  // Posts wmQuit to the tray window, if it exists. Any thread.
  void requestQuit() EXCLUDES(mu);
  // Sets exitCode, then requestQuit(). Any thread.
  void requestQuitCode(int code) EXCLUDES(mu);

  // ---- focus switching (callers hold `mu` unless stated) ---------------------------------------
  bool onMouseMove(int32_t x, int32_t y) REQUIRES(mu);
  void enterRemote(const std::string& name, geom::Dir dir, double frac) REQUIRES(mu);
  void leaveRemote() REQUIRES(mu);
  Point returnLocal(geom::Dir dir, double frac) REQUIRES(mu);
  void returnLocalNow(geom::Dir dir, double frac) REQUIRES(mu);
  void toggleGameLock() REQUIRES(mu);
  // Takes `mu` itself: brings the focus home if it is away.
  void forceLocal() EXCLUDES(mu);
  // The neighbour of `name` in direction `dir` on the layout ("" if none).
  std::string neighbor(const std::string& name, geom::Dir dir) const REQUIRES(mu);
  // The centre of the primary monitor.
  Point parkPoint() const;
  // Every 2 s until quit: refresh localDesk; while the focus is local, ask for the cursor.
  void deskLoop() EXCLUDES(mu);
  // This PC's monitors, sorted by left, then top edge (outside `mu`).
  geom::Desk enumMonitors() const;

  // ---- drop zone state (callers hold `mu`) -----------------------------------------------------
  void requestZone(geom::Dir dir, const std::string& target, int32_t x, int32_t y, bool local, double frac)
      REQUIRES(mu);
  void hideZoneSoon() REQUIRES(mu);

  // ---- input capture (take `mu` themselves; UI thread) -------------------------------------------
  bool onMouse(uint32_t message, const platform::MouseHookEvent& ev) override EXCLUDES(mu);
  bool onKey(const platform::KeyHookEvent& ev) override EXCLUDES(mu);

  // ---- remote input (take `mu` themselves) -----------------------------------------------------
  // One frame from `peer` after the greeting, injected at once.
  void handleMessage(const std::shared_ptr<Peer>& peer, std::span<const std::byte> msg) EXCLUDES(mu);
  // The same for the peer's reader task: what the frame injects is added to `batch`, which the
  // reader hands to flushInput before it reads again (the messages whose effects go beyond
  // injection flush it first, so nothing overtakes what came before).
  void handleMessage(const std::shared_ptr<Peer>& peer, std::span<const std::byte> msg, InputBatch& batch)
      EXCLUDES(mu);
  // Injects what `batch` gathered in one call and empties it.
  void flushInput(InputBatch& batch);
  // Releases every key and button injected here for a controller (into `batch` when given).
  void releaseInjected(InputBatch* batch = nullptr) EXCLUDES(mu);
  // Each injects one record, or adds it to `batch` when given.
  void injectMove(int32_t x, int32_t y, InputBatch* batch = nullptr);
  void injectButton(uint8_t button, bool down, InputBatch* batch = nullptr);
  void injectWheel(int32_t delta, bool horizontal, InputBatch* batch = nullptr);
  void injectKey(uint16_t vk, uint16_t scan, uint32_t flags, InputBatch* batch = nullptr);

  // ---- cursor hiding ---------------------------------------------------------------------------
  // Background task: serves cursorCh until quit, restoring the cursors if they are hidden then.
  void cursorWorker() EXCLUDES(mu);

 private:
  // Queues a message for the focused peer (caller holds `mu`); false if the focus has no peer.
  std::shared_ptr<Peer> focusedPeer() const REQUIRES(mu);
  void requestCursor(bool hide);
};

// Builds the App: copies the settings, derives the master key, empty maps, quit unraised.
// `dataDir` is where the cursor marker goes; `role` is the per-user program's or an agent's.
std::unique_ptr<App> newApp(const config::Config& cfg, platform::Platform plat, std::string dataDir = {},
                            Role role = Role::User);

// The record for SendInput of an absolute move to (x, y) on a virtual screen, or nullopt when the
// screen is smaller than 2 x 2.
std::optional<platform::InputRecord> moveRecord(int32_t x, int32_t y, const platform::ScreenMetrics& m);
std::optional<platform::InputRecord> buttonRecord(uint8_t button, bool down);
platform::InputRecord wheelRecord(int32_t delta, bool horizontal);
platform::InputRecord keyRecord(uint16_t vk, uint16_t scan, uint32_t flags);

// Message numbers of the low-level mouse hook.
inline constexpr uint32_t kWmMouseMove = 512;
inline constexpr uint32_t kWmLButtonDown = 513, kWmLButtonUp = 514;
inline constexpr uint32_t kWmRButtonDown = 516, kWmRButtonUp = 517;
inline constexpr uint32_t kWmMButtonDown = 519, kWmMButtonUp = 520;
inline constexpr uint32_t kWmMouseWheel = 522;
inline constexpr uint32_t kWmXButtonDown = 523, kWmXButtonUp = 524;
inline constexpr uint32_t kWmMouseHWheel = 526;

}  // namespace tarnlink::engine
