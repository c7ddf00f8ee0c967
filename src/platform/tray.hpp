// The notification-area icon and its menu. The icon operations are the OS effect (Shell_NotifyIconW
// and TrackPopupMenu in the Win32 layer; a record of what would be shown in the headless one); the
// menu's content, the tip and the cut of texts to the icon's fixed fields are portable decisions,
// shared by the engine's own icon and the tray helper's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlink::platform {

// ---- the menu ----------------------------------------------------------------------------------

// Command identifiers of the menu items (0: the status line, or nothing chosen).
inline constexpr uint32_t kMenuNone = 0;
inline constexpr uint32_t kMenuOpen = 1;
inline constexpr uint32_t kMenuCheckUpdates = 2;
inline constexpr uint32_t kMenuBringBack = 3;
inline constexpr uint32_t kMenuGameLock = 4;
inline constexpr uint32_t kMenuQuit = 9;
inline constexpr uint32_t kMenuHideIcon = 10;

// One entry of a pop-up menu, in the order it is appended.
struct MenuItem {
  uint32_t id = 0;
  std::string text;  // empty for a separator
  bool separator = false;
  bool grayed = false;
  bool checked = false;
  bool operator==(const MenuItem&) const = default;
};

// What the menu shows. The engine fills it from its own state; the tray helper from the engine's
// last reported status (with `helper` set, and `reachable` false while the engine does not answer).
struct TrayMenuState {
  std::string focus;         // the remote PC that has the focus, "" when local
  std::string controlledBy;  // the PC controlling this one, "" when none
  bool gameLock = false;
  bool helper = false;
  bool reachable = true;
};

// The grayed first line: "Game lock is on", "Controlling X", "Controlled by X" or "Mouse is on this
// PC", in that order of precedence; the helper says "Tarnlink service isn't running" while the
// engine does not answer.
std::string trayStatusLine(const TrayMenuState& s);

// The whole menu, in order: the status line, a separator, Open, Bring mouse back, Game lock
// (checked when on), Check for updates, a separator, Quit (the helper's "Quit Tarnlink" followed by
// "Hide this tray icon").
std::vector<MenuItem> trayMenu(const TrayMenuState& s);

// ---- texts of the icon ---------------------------------------------------------------------------

// Room in the icon record's fixed fields, in UTF-16 units without the terminating zero.
inline constexpr size_t kTipUnits = 127;
inline constexpr size_t kBalloonTitleUnits = 63;
inline constexpr size_t kBalloonTextUnits = 255;

// The icon's tip: the product name, one space and the version ("Tarnlink 2.1.5").
std::string trayTip(std::string_view version);

// `text` as UTF-16, cut to at most `units` units (never between the halves of a surrogate pair),
// as it is copied into a field of `units` + 1 units with its terminating zero.
std::u16string fitField(std::string_view text, size_t units);

// ---- the icon operations -------------------------------------------------------------------------

// The notification icon (identifier 1) of a window, whose callback message is wmTrayIcon. `window`
// is the value of the owning window's handle (the engine's tray window or the helper's window).
// The engine calls these on its UI thread; the tray helper also from its poll task. Results report
// whether the shell took the request; callers run on without an icon when it did not.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // NIM_ADD: the application icon, the tip trayTip(version), callback message wmTrayIcon.
  virtual bool addTrayIcon(uintptr_t window) = 0;
  // NIM_MODIFY, the tip only (cut to kTipUnits).
  virtual bool setTrayTip(uintptr_t window, const std::string& tip) = 0;
  // NIM_MODIFY with a balloon of the information kind (title and text cut to their fields).
  virtual bool showBalloon(uintptr_t window, const std::string& title, const std::string& text) = 0;
  // NIM_DELETE.
  virtual bool removeTrayIcon(uintptr_t window) = 0;
  // Shows `items` as a pop-up menu at the cursor, the window brought to the foreground first, and
  // returns the identifier chosen (kMenuNone when the menu was dismissed). Modal: posted messages
  // are still dispatched while it is open. UI thread.
  virtual uint32_t trackMenu(uintptr_t window, const std::vector<MenuItem>& items) = 0;
};

}  // namespace tarnlink::platform
