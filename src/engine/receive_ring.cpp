#include "engine/receive_ring.hpp"

#include "base/log.hpp"
#include "engine/app.hpp"
#include "engine/transfer.hpp"

namespace tarnlink::engine {

// The writing stage of a reception, on a thread of its own: writes the pieces in order, closes
// each completed file and puts it under its final name, and counts the bytes written, until the
// reader has no more or the first failure.
void writePieces(App& app, platform::Files& fs, ReceiveRing& ring, const std::shared_ptr<Transfer>& rec,
                 const std::string& machine) {
  // Every file operation of the reception runs as the signed-in user, on this thread too.
  ActAsSignedInUser asUser(app.role);
  if (Error e = asUser.begin(fs); e.failed()) {
    ring.fail(e.is(platform::ErrNobodySignedIn) ? "nobody is signed in on " + machine : e.text());
    return;
  }
  int64_t written = 0;
  while (auto p = ring.pieces.pop()) {
    PartialFile& f = *p->file;
    if (!p->bytes.empty()) {
      Error e = f.w->write(p->bytes);
      ring.unref(p->buf);
      if (e.failed()) return ring.fail(fmt::format("can't save {}: {}", f.entryPath, e.text()));
      written += int64_t(p->bytes.size());
      app.transfers.updateTransfer(rec, [&](Transfer& t) { t.Bytes = written; });
    } else {
      ring.unref(p->buf);
    }
    if (!p->last) continue;
    Error closed = f.w->close();
    f.w.reset();
    if (closed.failed()) return ring.fail(closed.text());
    // Nothing is replaced: a top-level name was free when reserved, and a path inside a folder of
    // this reception is new unless the sender listed it twice. If something took the name since,
    // the rename fails instead of overwriting.
    if (Error err = fs.rename(f.path, f.dest, false); err.failed()) return ring.fail(err.text());
    f.claim.release();
    f.placed.store(true, std::memory_order_release);
  }
}

}  // namespace tarnlink::engine
