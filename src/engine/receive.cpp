#include "engine/receive.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/path.hpp"
#include "base/stream.hpp"
#include "base/utf16.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "engine/receive_ring.hpp"
#include "engine/transfer.hpp"
#include "engine/transfer_stream.hpp"
#include "net/net.hpp"
#include "proto/paths.hpp"
#include "platform/service.hpp"
#include "proto/session.hpp"

namespace tarnlink::engine {

namespace {

// The display name of a header: its top-level entries; a header without any (a sender of ours
// never makes one) shows the distinct first segments of its paths instead.
std::string displayName(const FileHeader& h) {
  std::vector<std::string> tops;
  for (const FileEntry& e : h.Files)
    if (e.Path.find('/') == std::string::npos) tops.push_back(e.Path);
  if (tops.empty()) {
    for (const FileEntry& e : h.Files) {
      std::string first = e.Path.substr(0, e.Path.find('/'));
      if (std::find(tops.begin(), tops.end(), first) == tops.end()) tops.push_back(first);
    }
  }
  return summarize(tops);
}

}  // namespace

namespace {
// The App's reception of file streams through receiveFiles().
class AppFileReceiver final : public FileReceiver {
 public:
  explicit AppFileReceiver(App& app) : app_(app) {}
  void receiveFiles(std::shared_ptr<proto::Session> sess, std::shared_ptr<net::Conn> conn, Message first) override {
    engine::receiveFiles(app_, *sess, *conn, first);
  }

 private:
  App& app_;
};
}  // namespace

void installFileTransfer(App& app) {
  app.fileReceiver = std::make_unique<AppFileReceiver>(app);
  // Receptions that ended with an earlier run left their partial files behind; nobody writes them
  // now. Removed as the user whose folder it is.
  App* a = &app;
  app.tasks.spawn([a] {
    platform::Files* fs = a->plat.files;
    if (!fs) return;
    ActAsSignedInUser asUser(a->role);
    if (asUser.begin(*fs).failed()) return;  // nobody signed in: the next start tries again
    const std::string root = receiveRoot(*a);
    int n = removeStalePartials(*fs, root, [a] { return a->quit.raised(); });
    asUser.end();
    if (n > 0) logf("Removed {} unfinished file{} of an earlier run from {}", n, n == 1 ? "" : "s", root);
  });
}

std::string userDownloads(App& app) {
  if (!app.plat.files) return {};
  return app.plat.files->userDownloads(app.role == Role::Agent);
}

std::string receiveRoot(App& app) {
  std::string d = userDownloads(app);
  if (d.empty()) return {};
  return joinPath({d, "Tarnlink"});
}

void receiveFiles(App& app, proto::Session& sess, net::Conn& conn, std::span<const std::byte> first) {
  auto hdr = parseFileHeader(payloadText(first));
  if (!hdr || hdr->Files.empty() || hdr->Files.size() > kMaxHeaderEntries) return;
  const FileHeader& h = *hdr;

  const std::string from = config::cleanName(h.From);
  std::string machine;
  {
    base::MutexLock lk(app.mu);
    machine = app.cfg.MachineName;
  }
  // A stream under this PC's own name comes from this PC itself (a dial that reached its own port)
  // or from a PC that uses its name: neither is taken.
  if (from == machine) {
    logf("Refused files from {}: the stream names this PC as its sender", from);
    (void)sess.Send(buildFileDone(FileDone{false, "", machine + " refused files sent under its own name"}));
    return;
  }
  const std::string root = receiveRoot(app);
  const std::string name = displayName(h);

  int64_t fileCount = 0;
  for (const FileEntry& e : h.Files)
    if (!e.IsDir) ++fileCount;
  auto rec = std::make_shared<Transfer>();
  rec->ID = h.ID;
  rec->Send = false;
  rec->Peer = from;
  rec->Name = name;
  rec->Files = fileCount;
  rec->Total = h.Total;
  rec->State = "receiving";
  rec->Folder = root;
  app.transfers.trackTransfer(rec);

  // The files whose partial file exists and that are not in place yet, oldest first.
  std::deque<std::unique_ptr<PartialFile>> partials;
  ActAsSignedInUser asUser(app.role);
  platform::Files* fs = app.plat.files;

  // Received data is written on a thread of its own while this one reads and opens what follows.
  ReceiveRing ring;
  std::thread writer;
  int held = -1;  // the buffer the data left over from the last message is in
  // Lets the writer write what is queued and end; its failure, if any, is the first one.
  auto finishWriter = [&]() -> std::string {
    ring.unref(std::exchange(held, -1));
    ring.pieces.close();
    if (writer.joinable()) writer.join();
    return ring.failure();
  };
  struct Join {
    std::function<void()> fn;
    ~Join() { fn(); }
  } joinWriter{[&] {
    ring.fail("");
    if (writer.joinable()) writer.join();
  }};

  auto failWith = [&](std::string text) {
    // What the writer failed on came earlier in the stream than what the reader fails on now.
    if (std::string first = finishWriter(); !first.empty()) text = std::move(first);
    for (auto& f : partials) {
      if (f->placed.load(std::memory_order_acquire)) continue;
      if (f->w) (void)f->w->close();
      f->w.reset();
      (void)fs->removeFile(f->path);
    }
    partials.clear();
    app.transfers.updateTransfer(rec, [&](Transfer& t) {
      t.State = "failed";
      t.Error = text;
    });
    logf("Receiving {} from {} failed: {}", outsideText(name), from, outsideText(text));
    (void)sess.Send(buildFileDone(FileDone{false, "", text}));
  };

  if (root.empty() || !fs) return failWith("nobody is signed in on " + machine);
  // As the service's agent, every file operation of the reception runs as the signed-in user, so
  // nothing lands where that user could not write (links or junctions planted in Downloads).
  if (Error e = asUser.begin(*fs); e.failed()) {
    if (e.is(platform::ErrNobodySignedIn)) return failWith("nobody is signed in on " + machine);
    return failWith(e.text());
  }
  if (Error e = fs->makeDirs(root); e.failed()) return failWith(e.text());
  logf("Receiving {} ({}) from {}", outsideText(name), humanSize(h.Total), from);
  {
    auto started = app.tasks.startThread("the file writer", [&app, fs, &ring, rec, machine] {
      writePieces(app, *fs, ring, rec, machine);
    });
    if (!started) return failWith(started.error().text());
    writer = std::move(*started);
  }

  // Hands bytes to the writer; false once it has failed.
  auto queue = [&](Piece p) {
    if (p.buf >= 0) ring.refs[size_t(p.buf)].fetch_add(1);
    if (ring.pieces.push(p)) return true;
    ring.unref(p.buf);
    return false;
  };

  TopNames tops;
  std::vector<std::string> topItems;
  std::span<const std::byte> left;  // data of the last message not queued yet, in buffer `held`
  for (const FileEntry& e : h.Files) {
    while (!partials.empty() && partials.front()->placed.load(std::memory_order_acquire)) partials.pop_front();
    auto segs = proto::SafeRelPath(e.Path);
    if (!segs) return failWith(fmt::format("unsafe file name {}: {}", quotedOutsideText(e.Path), segs.error().text()));
    if (!e.IsDir && e.Size < 0) return failWith("bad file size");
    const bool single = segs->size() == 1;
    // Every top-level item gets a name of its own, also when an earlier item of this reception
    // had the same one (two "same.txt" from different folders): nothing received ever replaces
    // something else received. The entries under a folder follow its latest item of that name.
    if (single) tops.erase((*segs)[0]);
    auto top = uniqueTop(*fs, root, (*segs)[0], tops, e.IsDir || !single);
    if (!top) return failWith(top.error().text());
    (*segs)[0] = top->name;
    std::string dest = root;
    for (const std::string& s : *segs) dest = joinPath({dest, s});
    if (single) topItems.push_back(dest);

    if (e.IsDir) {
      if (Error err = fs->makeDirs(dest); err.failed()) return failWith(err.text());
      continue;
    }
    auto f = std::make_unique<PartialFile>();
    f->path = partialPath(dest);
    f->dest = dest;
    f->entryPath = e.Path;
    if (top->partial) {
      f->w = std::move(top->partial);
      f->claim = std::move(top->claim);
    } else {
      // Inside a folder this reception created. A path listed twice is refused, when its second
      // copy would take the first one's place.
      std::string parent = root;
      for (size_t i = 0; i + 1 < segs->size(); ++i) parent = joinPath({parent, (*segs)[i]});
      (void)fs->makeDirs(parent);  // a real problem shows when the partial file is created
      auto claim = PartialClaim::take(f->path);
      if (!claim) return failWith(fmt::format("create {}: {}", f->path, platform::ErrFileExists.text()));
      auto w = fs->createFile(f->path, false);
      if (!w) return failWith(w.error().text());
      f->w = std::move(*w);
      f->claim = std::move(*claim);
    }
    PartialFile* file = f.get();
    partials.push_back(std::move(f));

    if (e.Size == 0 && !queue(Piece{file, {}, -1, true})) return failWith("");
    for (int64_t remaining = e.Size; remaining > 0;) {
      if (left.empty()) {
        ring.unref(std::exchange(held, -1));
        conn.setReadDeadline(net::after(kReceiveWait));
        for (;;) {
          auto m = sess.Recv();
          if (!m) return failWith("transfer interrupted: " + m.error().text());
          if (m->empty()) continue;
          uint8_t type = uint8_t((*m)[0]);
          if (type == proto::msgFileData) {
            if (m->size() == 1) continue;
            // The message moves into a free buffer of the ring and the session reads on into
            // that buffer's old storage.
            auto b = ring.free.pop();
            if (!b) return failWith("");
            ring.refs[size_t(*b)].store(1);
            held = *b;
            sess.swapRecvBuffer(ring.bufs[size_t(*b)]);
            left = m->subspan(1);
            break;
          }
          if (type == proto::msgFileEnd) return failWith("transfer interrupted: " + ErrUnexpectedEOF.text());
        }
      }
      size_t n = size_t(std::min<int64_t>(remaining, int64_t(left.size())));
      if (!queue(Piece{file, left.first(n), held, int64_t(n) == remaining})) return failWith("");
      left = left.subspan(n);
      remaining -= int64_t(n);
    }
  }
  // Data left over after the last file is ignored. Done once the writer has everything in place.
  if (std::string failed = finishWriter(); !failed.empty()) return failWith(failed);
  partials.clear();

  app.transfers.updateTransfer(rec, [](Transfer& t) { t.State = "done"; });
  (void)sess.Send(buildFileDone(FileDone{true, root, ""}));
  asUser.end();
  logf("Received {} from {} into {}", outsideText(name), from, root);
  if (app.notifier)
    app.notifier->notify("Files received from " + from,
                         fmt::format("{} ({}) saved to Downloads\\Tarnlink", outsideText(name), humanSize(h.Total)));
  bool gameLock;
  {
    base::MutexLock lk(app.mu);
    app.usage.FilesReceived += fileCount;
    gameLock = app.control.gameLock;
  }
  // An agent runs as the local system account: Explorer started from it would run with those
  // rights on the user's desktop, so it asks for one in the signed-in user's own session.
  if (!gameLock) {
    std::sort(topItems.begin(), topItems.end());
    if (app.role != Role::Agent)
      fs->openFolder(root, topItems);
    else if (app.plat.services)
      sys::openFolderInSession(*app.plat.services, root, topItems);
  }
}

}  // namespace tarnlink::engine
