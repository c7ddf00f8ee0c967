// The drop-zone window: a small always-on-top panel at a screen edge that takes files dropped
// from Explorer and never takes the focus. One per process, created on the UI thread at start and
// kept until exit; every call below is made on that thread. Where it goes and what it says are the
// engine's decisions; this only carries them out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarnlink::platform {

inline constexpr int32_t kZoneWidth = 340;
inline constexpr int32_t kZoneHeight = 104;

// Receives the paths of one drop, in the order the shell gives them; UI thread.
using DropHandler = std::function<void(std::vector<std::string> paths)>;

class DropZoneWindow {
 public:
  virtual ~DropZoneWindow() = default;
  // Registers the class and creates the hidden window and its font. Failures are not reported:
  // without a window, showing does nothing.
  virtual void createDropZoneWindow(DropHandler onDrop) = 0;
  virtual bool exists() = 0;
  // Moves the window to (left, top) at kZoneWidth x kZoneHeight, topmost, shows it without
  // activating it, and repaints it with `text`.
  virtual void showZone(int32_t left, int32_t top, const std::string& text) = 0;
  virtual void hideZone() = 0;
};

}  // namespace tarnlink::platform
