// The Win32 side of the helper's window and of the settings window. Declared here so the Windows
// tests can reach the pieces that Wine runs for real.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "base/thread_annotations.hpp"
#include "platform/helpers.hpp"
#include "platform/win32/tray_win32.hpp"

namespace tarnlink::platform::win32 {

class Win32TrayHost : public TrayHost {
 public:
  ~Win32TrayHost() override;
  Error create(IconClick onClick) override;
  void setTip(const std::string& text) override;
  void showBalloon(const std::string& title, const std::string& text) override;
  void removeIcon() override;
  uint32_t showMenu(const std::vector<MenuItem>& items) override;
  void runLoop() override;
  void postQuit() override;

  HWND window() const { return hwnd_; }
  // What the shell accepted last: the tip of the last successful add or modify, and whether the
  // icon is there (tests).
  std::string acceptedTip() const;
  bool iconPresent() const;

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  bool addIcon();

  Win32Tray tray_;  // the icon operations, shared with the engine's tray window
  HWND hwnd_ = nullptr;
  UINT taskbarCreated_ = 0;
  IconClick onClick_;
  mutable base::Mutex mu_;
  std::string tip_ GUARDED_BY(mu_);          // the tip to show (also after the shell restarts)
  std::string acceptedTip_ GUARDED_BY(mu_);  // the last tip the shell took
  bool present_ GUARDED_BY(mu_) = false;
};

}  // namespace tarnlink::platform::win32
