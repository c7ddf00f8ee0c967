// Clipboard sharing: the clipboard follows the focus. Entering a PC sends it this PC's text, and
// a controlled PC sends its text back when the focus leaves; only when the clipboard changed since
// the last exchange (one sequence number for the whole PC, not one per peer).
#pragma once

#include <memory>
#include <string>

#include "engine/app.hpp"

namespace tarnlink::engine {

// Texts of this many UTF-8 bytes or more are never shared.
inline constexpr size_t kClipboardLimit = 1'048'576;

// Sends this PC's clipboard text to `peer` if it changed since the last exchange. Runs as a
// background task; silent on every failure.
void pushClipboard(App& app, std::shared_ptr<Peer> peer);
// Writes a text received from `peer` to the clipboard and, when that worked, records the
// sequence number right after the write. Runs as a background task.
void writeClipboard(App& app, std::shared_ptr<Peer> peer, std::string text);

// Makes the App's clipboard sharing (App::clipboard) one that queues the work on
// the App's "clipboard" lane and never wait, so a clipboard owner that does not answer holds up
// only the clipboard. Per peer at most one write (the newest text) and one push wait there; a
// received text of kClipboardLimit bytes or more is refused.
void installClipboardSharing(App& app);

}  // namespace tarnlink::engine
