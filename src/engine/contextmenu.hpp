// The Explorer send menu: a "Tarnlink" cascading menu on files and folders with one "Send to <PC>"
// item per other PC of the layout and an item that opens the received-files folder, plus an
// "Open Tarnlink received files" item on folder and desktop backgrounds. The entries live in the
// registry (under HKEY_CURRENT_USER for the per-user program, HKEY_LOCAL_MACHINE for the service)
// and are rewritten only when the program path or the set of other PCs changes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.hpp"
#include "config/config.hpp"
#include "platform/system.hpp"

namespace tarnlink::engine {

class App;

// One value of the menu: key below the root, value name ("" = the key's default value), data.
struct MenuValue {
  std::string key;
  std::string name;
  sys::RegValue value;
  bool operator==(const MenuValue&) const = default;
};

// The five trees the menu occupies below a root.
inline constexpr std::string_view kMenuFilesKey = "Software\\Classes\\*\\shell\\Tarnlink";
inline constexpr std::string_view kMenuDirsKey = "Software\\Classes\\Directory\\shell\\Tarnlink";
inline constexpr std::string_view kMenuSubKey = "Software\\Classes\\Tarnlink.SendMenu";
inline constexpr std::string_view kMenuDirBackKey = "Software\\Classes\\Directory\\Background\\shell\\TarnlinkOpen";
inline constexpr std::string_view kMenuDeskBackKey = "Software\\Classes\\DesktopBackground\\shell\\TarnlinkOpen";

// The other PCs of a layout: its entries other than this PC's name, in ascending byte order.
std::vector<std::string> otherPCs(const config::Config& cfg);

// "<program>|<other,other,...>": the menu is rewritten only when this changes.
std::string menuSignature(const std::string& program, const std::vector<std::string>& others);

// Every value of the menu for `program` (the path the items start) and the sorted other PCs, in the
// order they are written.
std::vector<MenuValue> menuValues(const std::string& program, const std::vector<std::string>& others);

// Deletes the menu's five trees under `root`; failures (a tree that is not there) are ignored.
void removeContextMenu(sys::Registry& reg, sys::RegRoot root);

// Writes `value` below `root` (the key is created if missing); failures are ignored. A number is
// deleted first and then set, so a value of another type never stays.
void regWrite(sys::Registry& reg, sys::RegRoot root, const MenuValue& value);

// The writer of one process's menu: the last signature written and the lock that serialises the
// writes, so several background tasks may ask for an update at once.
class ContextMenu {
 public:
  // `notifyShell` tells Explorer that associations changed (SHChangeNotify); may be empty.
  ContextMenu(sys::Registry& reg, std::function<void()> notifyShell);

  // Brings the menu under `root` up to date for `program` and `others` (sorted). Returns true when
  // it was rewritten, false when the signature was the one last written.
  bool update(sys::RegRoot root, const std::string& program, const std::vector<std::string>& others);

 private:
  sys::Registry& reg_;
  std::function<void()> notifyShell_;
  base::Mutex mu_;
  std::string signature_ GUARDED_BY(mu_);  // empty until the first write
};

// The engine's update: the other PCs of the App's live layout (taken under the App lock), the
// program path (the service's program file in service mode, else the running one) and the root
// (HKEY_LOCAL_MACHINE in service mode, else HKEY_CURRENT_USER).
bool updateContextMenu(App& app, ContextMenu& menu);

// The path the menu's items start: the installed service program in service mode, else the
// running program file without an update's ".old" suffix.
std::string menuProgramPath(sys::Locations& loc, bool serviceMode);

}  // namespace tarnlink::engine
