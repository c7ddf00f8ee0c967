// The native build's helper window and session locks: no desktop, so the window keeps (and, for
// the program itself, prints) what it would show, and the locks are exclusive locks on files.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "base/thread_annotations.hpp"
#include "platform/helpers.hpp"

namespace tarnlink::platform::headless {

// The lock `name` as an exclusive lock on the file "<name>.lock" in `folder`.
std::unique_ptr<SessionLock> trySessionLockIn(const std::string& folder, std::string_view name);

class HeadlessTrayHost : public TrayHost {
 public:
  // `echo`: write tips and balloons to the standard error as well (the native program).
  explicit HeadlessTrayHost(bool echo = false) : echo_(echo) {}

  Error create(IconClick onClick) override;
  void setTip(const std::string& text) override;
  void showBalloon(const std::string& title, const std::string& text) override;
  void removeIcon() override;
  uint32_t showMenu(const std::vector<MenuItem>& items) override;
  void runLoop() override;
  void postQuit() override;

  // Plays a click on the icon on the loop's thread, as the shell would; a menu that the click
  // opens returns `menuChoice` (0: closed without a choice).
  void click(uint32_t mouseMessage, uint32_t menuChoice = 0);

  struct Balloon {
    std::string title, text;
    bool operator==(const Balloon&) const = default;
  };
  bool iconShown() const;
  std::string tip() const;
  // Every tip set, in order (the first one of create() first).
  std::vector<std::string> tips() const;
  std::vector<Balloon> balloons() const;
  // The entries of the menus shown, in order.
  std::vector<std::vector<MenuItem>> menus() const;

 private:
  const bool echo_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  IconClick onClick_ GUARDED_BY(mu_);
  bool icon_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;
  std::vector<std::string> tips_ GUARDED_BY(mu_);
  std::vector<Balloon> balloons_ GUARDED_BY(mu_);
  std::vector<std::vector<MenuItem>> menus_ GUARDED_BY(mu_);
  std::deque<std::pair<uint32_t, uint32_t>> clicks_ GUARDED_BY(mu_);
  uint32_t choice_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarnlink::platform::headless
