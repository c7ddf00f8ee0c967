#include "engine/clipboard.hpp"

#include "platform/clipboard.hpp"
#include "proto/messages.hpp"

namespace tarnlink::engine {

namespace {
uintptr_t hwnd(App& app) {
  std::lock_guard lk(app.mu);
  return app.trayHwnd;
}
}  // namespace

void pushClipboard(App& app, std::shared_ptr<Peer> peer) {
  platform::Clipboard* clip = app.plat.clipboard;
  if (!clip || !peer) return;
  uint32_t seq = clip->sequenceNumber();
  {
    std::lock_guard lk(app.mu);
    if (seq == app.clipSeq) return;
  }
  std::optional<std::string> text = clip->readText(hwnd(app));
  {
    // Recorded whatever the read gave: a clipboard holding an image, or one kept locked by
    // another program, is not read again until it changes.
    std::lock_guard lk(app.mu);
    app.clipSeq = seq;
  }
  if (!text || text->empty() || text->size() >= kClipboardLimit) return;
  peer->send(proto::buildClipboard(*text));
  std::lock_guard lk(app.mu);
  app.usage.ClipSyncs++;
}

void writeClipboard(App& app, std::shared_ptr<Peer>, std::string text) {
  platform::Clipboard* clip = app.plat.clipboard;
  if (!clip) return;
  if (!clip->writeText(hwnd(app), text)) return;
  uint32_t seq = clip->sequenceNumber();
  std::lock_guard lk(app.mu);
  app.clipSeq = seq;
}

void installClipboardSharing(App& app) {
  app.ext.pushClipboard = [](App& a, std::shared_ptr<Peer> p) { pushClipboard(a, std::move(p)); };
  app.ext.writeClipboard = [](App& a, std::shared_ptr<Peer> p, std::string t) {
    writeClipboard(a, std::move(p), std::move(t));
  };
}

}  // namespace tarnlink::engine
