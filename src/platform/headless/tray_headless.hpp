// The notification icon without a shell: records what the Win32 layer would show (whether the icon
// is there, its tip, every balloon with its texts cut as the icon record cuts them, every menu) and
// plays the user's menu choice from a script. Balloons also go to the log, so a native node shows
// them. Thread-safe.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "base/thread_annotations.hpp"
#include "platform/tray.hpp"

namespace tarnlink::platform::headless {

class HeadlessTray : public TrayIcon {
 public:
  bool addTrayIcon(uintptr_t window) override;
  bool setTrayTip(uintptr_t window, const std::string& tip) override;
  bool showBalloon(uintptr_t window, const std::string& title, const std::string& text) override;
  bool removeTrayIcon(uintptr_t window) override;
  uint32_t trackMenu(uintptr_t window, const std::vector<MenuItem>& items) override;

  struct Balloon {
    std::string title, text;
    bool operator==(const Balloon&) const = default;
  };
  // Whether an icon is shown now, and for which window.
  bool present() const;
  uintptr_t owner() const;
  // The tip as the record holds it (cut to its field).
  std::string tip() const;
  // How many times the icon was added (the shell restarting adds it again).
  int adds() const;
  std::vector<Balloon> balloons() const;
  // The balloons and menus shown (the newest kKept), in order.
  std::vector<std::vector<MenuItem>> menus() const;
  // The identifier that the next menu returns (kMenuNone, the default, dismisses it).
  void chooseNext(uint32_t id);
  // The shell restarted: every icon is gone until its owner adds it again.
  void shellRestarted();

 private:
  mutable base::Mutex mu_;
  bool present_ GUARDED_BY(mu_) = false;
  uintptr_t owner_ GUARDED_BY(mu_) = 0;
  std::string tip_ GUARDED_BY(mu_);
  int adds_ GUARDED_BY(mu_) = 0;
  // The newest ones only: a node that runs for weeks must not keep every balloon it showed.
  static constexpr size_t kKept = 1000;
  std::deque<Balloon> balloons_ GUARDED_BY(mu_);
  std::deque<std::vector<MenuItem>> menus_ GUARDED_BY(mu_);
  std::deque<uint32_t> choices_ GUARDED_BY(mu_);
};

}  // namespace tarnlink::platform::headless
