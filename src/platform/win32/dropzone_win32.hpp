// The drop-zone window of the Win32 layer: class "TarnlinkDropZone", a layered, topmost tool
// window that accepts files (also from a less privileged Explorer) and never activates.
#pragma once

#include "platform/dropzone.hpp"

namespace tarnlink::platform::win32 {

class Win32DropZone : public DropZoneWindow {
 public:
  void createDropZoneWindow(DropHandler onDrop) override;
  bool exists() override;
  void showZone(int32_t left, int32_t top, const std::string& text) override;
  void hideZone() override;
};

// Tests: the process's zone window (an HWND; null until created) and the text it paints.
void* dropZoneWindow();
std::string dropZoneText();

}  // namespace tarnlink::platform::win32
