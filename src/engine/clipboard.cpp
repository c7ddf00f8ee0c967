#include "engine/clipboard.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "base/thread_annotations.hpp"
#include "platform/clipboard.hpp"
#include "proto/messages.hpp"

namespace tarnlink::engine {

namespace {
uintptr_t hwnd(App& app) {
  base::MutexLock lk(app.mu);
  return app.trayHwnd;
}
}  // namespace

void pushClipboard(App& app, std::shared_ptr<Peer> peer) {
  platform::Clipboard* clip = app.plat.clipboard;
  if (!clip || !peer) return;
  uint32_t seq = clip->sequenceNumber();
  {
    base::MutexLock lk(app.mu);
    if (seq == app.clipSeq) return;
  }
  std::optional<std::string> text = clip->readText(hwnd(app));
  {
    // Recorded whatever the read gave: a clipboard holding an image, or one kept locked by
    // another program, is not read again until it changes.
    base::MutexLock lk(app.mu);
    app.clipSeq = seq;
  }
  if (!text || text->empty() || text->size() >= kClipboardLimit) return;
  peer->send(proto::buildClipboard(*text));
  base::MutexLock lk(app.mu);
  app.usage.ClipSyncs++;
}

void writeClipboard(App& app, std::shared_ptr<Peer>, std::string text) {
  platform::Clipboard* clip = app.plat.clipboard;
  if (!clip) return;
  if (!clip->writeText(hwnd(app), text)) return;
  uint32_t seq = clip->sequenceNumber();
  base::MutexLock lk(app.mu);
  app.clipSeq = seq;
}

namespace {

// The clipboard work waiting for the lane, per peer name: the newest received text to write and
// whether a push is due, in the order they were last asked for.
class ClipboardQueue : public std::enable_shared_from_this<ClipboardQueue> {
 public:
  enum class Op { Write, Push };

  void add(App& app, Op op, std::shared_ptr<Peer> peer, std::string text = {}) {
    const std::string name = peer->Name;
    base::MutexLock lk(mu_);
    Pending& p = pending_[name];
    // Only the newest request of each kind waits: an older one is dropped, and the newest goes
    // last, after anything asked for before it.
    std::erase(p.order, op);
    p.order.push_back(op);
    p.peer = std::move(peer);
    if (op == Op::Write) p.text = std::move(text);
    if (p.queued) return;
    p.queued = true;
    app.tasks.laterOn("clipboard", [&app, self = shared_from_this(), name] { self->run(app, name); });
  }

 private:
  struct Pending {
    std::shared_ptr<Peer> peer;
    std::string text;
    std::vector<Op> order;
    bool queued = false;
  };

  // On the lane: takes what waits for `name` (later requests queue a new run) and does it.
  void run(App& app, const std::string& name) {
    Pending p;
    {
      base::MutexLock lk(mu_);
      auto it = pending_.find(name);
      if (it == pending_.end()) return;
      p = std::move(it->second);
      pending_.erase(it);
    }
    for (Op op : p.order) {
      if (op == Op::Write)
        writeClipboard(app, p.peer, std::move(p.text));
      else
        pushClipboard(app, p.peer);
    }
  }

  base::Mutex mu_;
  std::map<std::string, Pending> pending_ GUARDED_BY(mu_);
};

// The App's clipboard sharing: both kinds of work wait in one queue for the "clipboard" lane.
class QueuedClipboardSharing final : public ClipboardSharing {
 public:
  explicit QueuedClipboardSharing(App& app) : app_(app) {}

  void push(std::shared_ptr<Peer> p) override {
    if (p) queue_->add(app_, ClipboardQueue::Op::Push, std::move(p));
  }
  void write(std::shared_ptr<Peer> p, std::string t) override {
    // Senders never share a text this long; one that arrives anyway is not kept.
    if (!p || t.size() >= kClipboardLimit) return;
    queue_->add(app_, ClipboardQueue::Op::Write, std::move(p), std::move(t));
  }

 private:
  App& app_;
  // Shared with the runs queued on the lane.
  std::shared_ptr<ClipboardQueue> queue_ = std::make_shared<ClipboardQueue>();
};

}  // namespace

void installClipboardSharing(App& app) { app.clipboard = std::make_unique<QueuedClipboardSharing>(app); }

}  // namespace tarnlink::engine
