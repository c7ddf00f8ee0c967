#include "platform/tray.hpp"

#include "base/utf16.hpp"
#include "base/version.hpp"

namespace tarnlink::platform {

std::string trayStatusLine(const TrayMenuState& s) {
  if (s.helper && !s.reachable) return "Tarnlink service isn't running";
  if (s.gameLock) return "Game lock is on";
  if (!s.focus.empty()) return "Controlling " + s.focus;
  if (!s.controlledBy.empty()) return "Controlled by " + s.controlledBy;
  return "Mouse is on this PC";
}

std::vector<MenuItem> trayMenu(const TrayMenuState& s) {
  auto item = [](uint32_t id, std::string text) {
    MenuItem m;
    m.id = id;
    m.text = std::move(text);
    return m;
  };
  MenuItem sep;
  sep.separator = true;

  std::vector<MenuItem> menu;
  MenuItem status = item(kMenuNone, trayStatusLine(s));
  status.grayed = true;
  menu.push_back(status);
  menu.push_back(sep);
  menu.push_back(item(kMenuOpen, "Open Tarnlink"));
  menu.push_back(item(kMenuBringBack, "Bring mouse back here\tCtrl+Alt+Home"));
  MenuItem lock = item(kMenuGameLock, "Game lock\tCtrl+Alt+G");
  lock.checked = s.gameLock;
  menu.push_back(lock);
  menu.push_back(item(kMenuCheckUpdates, "Check for updates"));
  menu.push_back(sep);
  if (s.helper) {
    menu.push_back(item(kMenuQuit, "Quit Tarnlink"));
    menu.push_back(item(kMenuHideIcon, "Hide this tray icon"));
  } else {
    menu.push_back(item(kMenuQuit, "Quit"));
  }
  return menu;
}

std::string trayTip(std::string_view version) { return std::string(kAppName) + " " + std::string(version); }

std::u16string fitField(std::string_view text, size_t units) {
  std::u16string buf(units + 1, u'\0');
  size_t n = copyUTF16(buf, text);
  buf.resize(n);
  return buf;
}

}  // namespace tarnlink::platform
