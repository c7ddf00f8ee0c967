// The notification icon and its pop-up menu through Shell_NotifyIconW and TrackPopupMenu, for the
// engine's tray window and the tray helper's window alike. Declared here so the Windows tests can
// reach the icon record.
#pragma once

#include <cstddef>

#include "platform/tray.hpp"

namespace tarnlink::platform::win32 {

class Win32Tray : public TrayIcon {
 public:
  bool addTrayIcon(uintptr_t window) override;
  bool setTrayTip(uintptr_t window, const std::string& tip) override;
  bool showBalloon(uintptr_t window, const std::string& title, const std::string& text) override;
  bool removeTrayIcon(uintptr_t window) override;
  uint32_t trackMenu(uintptr_t window, const std::vector<MenuItem>& items) override;
};

// The application icon (an HICON): icon resource 1 at the system's small-icon size, else one made
// from the program's 32 x 32 PNG. Loaded once and kept for the life of the process; null when
// both fail.
void* loadAppIcon();
// The icon made from the PNG alone (the fallback), made once and kept.
void* pngAppIcon();

// The size of the icon record the calls pass (NOTIFYICONDATAW of the current layout).
size_t notifyIconRecordSize();

// Tests: the tip as the last NIM_ADD or NIM_MODIFY of a tip wrote it into the record's field, and
// that field's size in UTF-16 units (with the terminating zero).
std::u16string lastTipField();
size_t tipFieldUnits();

}  // namespace tarnlink::platform::win32
