// The parts of the engine that the App's own code hands work on to, each behind a small
// interface: the App holds one pointer per part (App::clipboard, notifier, fileReceiver, updates,
// mail), set by the part's install function, by runEngine (app/engine_mode.cpp) or by a test. An
// empty pointer means the work is not done.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "engine/peer.hpp"

namespace tarnlink::net {
class Conn;
}
namespace tarnlink::proto {
class Session;
}

namespace tarnlink::engine {

// Clipboard sharing with the peers (engine/clipboard.cpp: installClipboardSharing).
class ClipboardSharing {
 public:
  virtual ~ClipboardSharing() = default;
  // Sends this PC's clipboard text to `peer`. Queues the work and never waits: may be called
  // with `mu` held.
  virtual void push(std::shared_ptr<Peer> peer) = 0;
  // Writes text received from `peer` to the clipboard. Queues the work and never waits.
  virtual void write(std::shared_ptr<Peer> peer, std::string text) = 0;
};

// The notices for the user (engine/events.cpp: attachNotify): a balloon of the per-user program,
// an event of the agent's feed.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Called without `mu` held.
  virtual void notify(const std::string& title, const std::string& text) = 0;
};

// The reception of files (engine/receive.cpp: installFileTransfer).
class FileReceiver {
 public:
  virtual ~FileReceiver() = default;
  // Takes over a connection whose first message is a file header (`first`), on the connection's
  // own task; the connection is closed when it returns.
  virtual void receiveFiles(std::shared_ptr<proto::Session> sess, std::shared_ptr<net::Conn> conn,
                            Message first) = 0;
};

// Update checks and installs (engine/update.hpp: the Updater).
class UpdateControl {
 public:
  virtual ~UpdateControl() = default;
  // One check (`user`: asked for by the user), on the calling task.
  virtual void checkUpdate(bool user) = 0;
  // Installs the update a check found; "no update available" / "already installing" change nothing.
  virtual Error installUpdate() = 0;
};

// Handles private messages of the tray window other than wmQuit (engine/tray.cpp: the icon's
// wmTrayIcon and wmBalloon; engine/dropzone.cpp: wmShowZone, wmHideZone, wmApplyDrop). UI thread.
class MailHandler {
 public:
  virtual ~MailHandler() = default;
  virtual void onMail(uint32_t msg, uintptr_t wParam, intptr_t lParam) = 0;
};

}  // namespace tarnlink::engine
