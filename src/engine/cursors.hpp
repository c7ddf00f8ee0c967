// Hiding the cursor while another PC has the focus: the session's 14 standard system cursors are
// replaced by a transparent one and later put back. The marker file "cursors-hidden" in the data
// folder records that they are replaced, so the next start (or an uninstaller) can restore them
// after a crash.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/thread_annotations.hpp"
#include "platform/platform.hpp"

namespace tarnlink::engine {

// The replaced cursors, in this order (OCR_NORMAL ... the help cursor).
inline constexpr std::array<uint32_t, 14> kSystemCursorIds = {32512, 32513, 32514, 32515, 32516, 32642, 32643,
                                                               32644, 32645, 32646, 32648, 32649, 32650, 32651};

// "cursors-hidden" in `dataDir`.
std::string cursorMarker(const std::string& dataDir);

// The saved cursors and their lock; one per platform (the process's one in the program).
// hide() and restore() are safe from any thread, any number of times.
class SystemCursorState {
 public:
  SystemCursorState(platform::SystemCursors& api, std::string dataDir);
  // Saves the cursors in use (first time only), writes the marker, sets a blank cursor for each.
  void hide();
  // Puts the saved copies back and deletes the marker; without saved copies but with a marker
  // (an earlier run ended while hidden), reloads the user's cursor scheme and deletes the marker.
  void restore();
  bool saved() const;

 private:
  platform::SystemCursors& api_;
  std::string marker_;
  mutable base::Mutex mu_;
  std::optional<std::map<uint32_t, platform::SystemCursors::Handle>> saved_ GUARDED_BY(mu_);
};

// The repair at start and in the uninstallers: restore with no saved copies of this process.
void restoreSystemCursors(platform::SystemCursors& api, const std::string& dataDir);

}  // namespace tarnlink::engine
