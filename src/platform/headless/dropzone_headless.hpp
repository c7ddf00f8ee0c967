// The drop-zone window without a desktop: records what the Win32 window would show (whether it is
// visible, its rectangle and its text) and lets a test play a drop of files on it. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/thread_annotations.hpp"
#include "platform/dropzone.hpp"
#include "platform/platform.hpp"

namespace tarnlink::platform::headless {

class HeadlessDropZone : public DropZoneWindow {
 public:
  void createDropZoneWindow(DropHandler onDrop) override;
  bool exists() override;
  void showZone(int32_t left, int32_t top, const std::string& text) override;
  void hideZone() override;

  struct View {
    bool visible = false;
    MonitorRect rect;  // where the window is (also while hidden)
    std::string text;
    bool operator==(const View&) const = default;
  };
  View view() const;
  // How many times the window was placed and shown.
  int shows() const;
  // The user drops `paths` on the window (call on the UI thread, as the shell would deliver it).
  // False when there is no window to drop on.
  bool drop(std::vector<std::string> paths);

 private:
  mutable base::Mutex mu_;
  bool created_ GUARDED_BY(mu_) = false;
  DropHandler onDrop_ GUARDED_BY(mu_);
  View view_ GUARDED_BY(mu_);
  int shows_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarnlink::platform::headless
