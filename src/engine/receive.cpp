#include "engine/receive.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/path.hpp"
#include "base/stream.hpp"
#include "base/utf16.hpp"
#include "config/config.hpp"
#include "config/process.hpp"
#include "engine/app.hpp"
#include "engine/handoff.hpp"
#include "engine/transfer.hpp"
#include "engine/transfer_stream.hpp"
#include "net/net.hpp"
#include "platform/os.hpp"
#include "proto/paths.hpp"
#include "platform/service.hpp"
#include "proto/session.hpp"

namespace tarnlink::engine {

namespace {

using platform::ErrFileExists;
using platform::FileKind;

// "name (n)ext" with the extension from the last dot.
std::string candidate(const std::string& name, int n) {
  if (n == 1) return name;
  size_t dot = name.rfind('.');
  std::string stem = name, ext;
  if (dot != std::string::npos && name.find_first_of("/\\", dot) == std::string::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  const std::string mark = fmt::format(" ({})", n);
  // A numbered name of a name the file system takes is no longer than that (in bytes, and in
  // UTF-16 units as Windows counts): the end of the stem gives way, the number and the extension
  // stay. An
  // extension that leaves no room for a stem counts as part of it.
  auto fits = [&](const std::string& st) {
    const std::string c = st + mark + ext;
    return c.size() <= kNameMax && toUTF16(c).size() <= kNameMax;
  };
  // A name the file system refuses anyway is not made to fit: its reception fails with the
  // file system's own word.
  const bool nameFits = name.size() <= kNameMax && toUTF16(name).size() <= kNameMax;
  if (fits(stem) || !nameFits) return stem + mark + ext;
  if (ext.size() + mark.size() >= kNameMax) {
    stem += ext;
    ext.clear();
  }
  while (!stem.empty() && !fits(stem)) {
    size_t k = stem.size() - 1;  // the start of the last character
    while (k > 0 && (static_cast<unsigned char>(stem[k]) & 0xc0) == 0x80) --k;
    stem.resize(k);
  }
  return stem + mark + ext;
}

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

// The partial files that running receptions of this process hold. Windows compares names
// without letter case, so there the key is in lower case.
struct Claims {
  std::mutex mu;
  std::set<std::string> held;
};
Claims& claims() {
  static Claims c;
  return c;
}
std::string claimKey(const std::string& path) { return platform::fileNameKey(path); }

bool endsWithPartialSuffix(const std::string& name) {
  return name.size() > kPartialSuffix.size() && name.ends_with(kPartialSuffix);
}

int removeStaleIn(platform::Files& files, const std::string& dir, const std::function<bool()>& stop, int depth) {
  auto items = files.list(dir);
  if (!items) return 0;
  int removed = 0;
  for (const platform::DirItem& it : *items) {
    if (stop && stop()) break;
    if (!it.info) continue;
    std::string path = joinPath({dir, it.name});
    if (it.info->kind == FileKind::Dir) {
      // Deeper than any received path can reach: not ours to walk.
      if (depth < 512) removed += removeStaleIn(files, path, stop, depth + 1);
    } else if (it.info->kind == FileKind::File && endsWithPartialSuffix(it.name)) {
      auto claim = PartialClaim::take(path);
      if (claim && !files.removeFile(path)) ++removed;
    }
  }
  return removed;
}

// Received messages in flight between the socket reader and the file writer of one reception.
constexpr size_t kReceiveBuffers = 4;
// Pieces queued for the writer at most; this also bounds the files opened ahead of it.
constexpr size_t kQueuedPieces = 16;

// A file of a reception from the moment its partial file exists until it has its final name.
struct PartialFile {
  std::string path;       // the partial file
  std::string dest;       // the final name
  std::string entryPath;  // as the sender named it
  PartialClaim claim;
  std::unique_ptr<platform::FileWriter> w;
  std::atomic<bool> placed{false};  // set by the writer once it is in place and no longer touched
};

// Bytes for the writer: a part of a received message (held in buffer `buf`, -1 for none) that
// belongs to one file; `last` when they complete it, and the file is then closed and renamed.
struct Piece {
  PartialFile* file = nullptr;
  std::span<const std::byte> bytes;
  int buf = -1;
  bool last = false;
};

// The ring of one reception. A buffer goes back to `free` once neither the reader nor any queued
// piece uses it any more.
struct ReceiveRing {
  std::array<std::vector<std::byte>, kReceiveBuffers> bufs;
  std::array<std::atomic<int>, kReceiveBuffers> refs{};
  Handoff<int> free{kReceiveBuffers};
  Handoff<Piece> pieces{kQueuedPieces};
  std::mutex mu;
  std::string error;  // the writer's failure, first one only

  ReceiveRing() {
    for (int i = 0; i < int(kReceiveBuffers); ++i) (void)free.push(i);
  }
  void unref(int b) {
    if (b >= 0 && refs[size_t(b)].fetch_sub(1) == 1) (void)free.push(b);
  }
  void fail(std::string text) {
    {
      std::lock_guard lk(mu);
      if (error.empty()) error = std::move(text);
    }
    // The reader waiting for a buffer or for room notices at once; what is queued stays unwritten.
    free.stop();
    pieces.stop();
  }
  std::string failure() {
    std::lock_guard lk(mu);
    return error;
  }
};

// The writing stage of a reception, on a thread of its own: writes the pieces in order, closes
// each completed file and puts it under its final name, and counts the bytes written, until the
// reader has no more or the first failure.
void writePieces(App& app, platform::Files& fs, ReceiveRing& ring, const std::shared_ptr<Transfer>& rec,
                 const std::string& machine) {
  // Every file operation of the reception runs as the signed-in user, on this thread too.
  ActAsSignedInUser asUser;
  if (Error e = asUser.begin(fs)) {
    ring.fail(e.is(platform::ErrNobodySignedIn) ? "nobody is signed in on " + machine : e.text());
    return;
  }
  int64_t written = 0;
  while (auto p = ring.pieces.pop()) {
    PartialFile& f = *p->file;
    if (!p->bytes.empty()) {
      Error e = f.w->write(p->bytes);
      ring.unref(p->buf);
      if (e) return ring.fail(fmt::format("can't save {}: {}", f.entryPath, e.text()));
      written += int64_t(p->bytes.size());
      app.transfers.updateTransfer(rec, [&](Transfer& t) { t.Bytes = written; });
    } else {
      ring.unref(p->buf);
    }
    if (!p->last) continue;
    Error closed = f.w->close();
    f.w.reset();
    if (closed) return ring.fail(closed.text());
    // Nothing is replaced: a top-level name was free when reserved, and a path inside a folder of
    // this reception is new unless the sender listed it twice. If something took the name since,
    // the rename fails instead of overwriting.
    if (Error err = fs.rename(f.path, f.dest, false)) return ring.fail(err.text());
    f.claim.release();
    f.placed.store(true, std::memory_order_release);
  }
}

}  // namespace

std::optional<PartialClaim> PartialClaim::take(const std::string& path) {
  std::string key = claimKey(path);
  Claims& c = claims();
  std::lock_guard lk(c.mu);
  if (!c.held.insert(key).second) return std::nullopt;
  PartialClaim claim;
  claim.key_ = std::move(key);
  return claim;
}

PartialClaim& PartialClaim::operator=(PartialClaim&& o) noexcept {
  if (this != &o) {
    release();
    key_ = std::exchange(o.key_, {});
  }
  return *this;
}

void PartialClaim::release() {
  if (key_.empty()) return;
  Claims& c = claims();
  std::lock_guard lk(c.mu);
  c.held.erase(key_);
  key_.clear();
}

int removeStalePartials(platform::Files& files, const std::string& root, const std::function<bool()>& stop) {
  if (root.empty()) return 0;
  return removeStaleIn(files, root, stop, 0);
}

std::string partialPath(const std::string& dest) {
  const size_t cut = dest.find_last_of("/\\");
  const std::string_view name = std::string_view(dest).substr(cut == std::string::npos ? 0 : cut + 1);
  // UTF-16 units as Windows reads the name (a sequence that does not decode is one replacement
  // character).
  const size_t units = toUTF16(name).size();
  if (name.size() + kPartialSuffix.size() <= kNameMax && units + kPartialSuffix.size() <= kNameMax)
    return dest + std::string(kPartialSuffix);
  // Too long with the suffix: the start of the name and a hash of the whole, so that names that
  // begin alike keep partial files of their own. Characters are dropped from the end until the
  // tail takes no more room than they did, in bytes and in UTF-16 units.
  uint32_t hash = 2166136261u;  // FNV-1a
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  const std::string tail = fmt::format("~{:08x}{}", hash, kPartialSuffix);
  size_t keep = name.size();
  while (keep > 0 && (name.size() - keep < tail.size() || toUTF16(name.substr(0, keep)).size() + tail.size() > units)) {
    --keep;  // back to the start of the character before
    for (int k = 0; k < 3 && keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80; ++k) --keep;
  }
  return dest.substr(0, dest.size() - name.size()) + std::string(name.substr(0, keep)) + tail;
}

void installFileTransfer(App& app) {
  app.ext.receiveFiles = [](App& a, std::shared_ptr<proto::Session> sess, std::shared_ptr<net::Conn> conn,
                            Message first) { receiveFiles(a, *sess, *conn, first); };
  // Receptions that ended with an earlier run left their partial files behind; nobody writes them
  // now. Removed as the user whose folder it is.
  App* a = &app;
  app.tasks.spawn([a] {
    platform::Files* fs = a->plat.files;
    if (!fs) return;
    ActAsSignedInUser asUser;
    if (asUser.begin(*fs)) return;  // nobody signed in: the next start tries again
    const std::string root = receiveRoot(*a);
    int n = removeStalePartials(*fs, root, [a] { return a->quit.raised(); });
    asUser.end();
    if (n > 0) logf("Removed {} unfinished file{} of an earlier run from {}", n, n == 1 ? "" : "s", root);
  });
}

std::string userDownloads(App& app) {
  if (!app.plat.files) return {};
  return app.plat.files->userDownloads(config::serviceMode());
}

std::string receiveRoot(App& app) {
  std::string d = userDownloads(app);
  if (d.empty()) return {};
  return joinPath({d, "Tarnlink"});
}

Result<TopChoice> uniqueTop(platform::Files& files, const std::string& folder, const std::string& name,
                            TopNames& table, bool dir) {
  if (auto it = table.find(name); it != table.end()) return TopChoice{it->second.used, nullptr, {}};
  // A name whose test fails counts as taken; where the file system refuses every candidate (a
  // name longer than it allows) the search must still end, with that failure.
  constexpr int kMaxCandidates = 10'000;
  Error unknown;
  for (int n = 1; n <= kMaxCandidates; ++n) {
    std::string c = candidate(name, n);
    std::string path = joinPath({folder, c});
    // The partial file of the name is claimed first: while a running reception writes a file of
    // this name, the name is taken, for a folder too.
    const std::string partial = partialPath(path);
    auto claim = PartialClaim::take(partial);
    if (!claim) continue;
    if (dir) {
      // Creating the folder is the test and the reservation in one step.
      Error e = files.makeDir(path);
      if (e.is(ErrFileExists)) continue;
      if (e) return std::unexpected(e);
      table[name] = TopName{c, true};
      return TopChoice{c, nullptr, {}};
    }
    auto st = files.stat(path, false);
    if (st) continue;  // there: taken
    if (!st.error().is(ErrNotExist)) {
      unknown = st.error();  // unknown: taken
      continue;
    }
    auto w = files.createFile(partial, true);
    if (!w && w.error().is(ErrFileExists)) {
      // Nobody writes it: a reception that ended with the program left it. Only a plain file is
      // ours to replace.
      auto pst = files.stat(partial, false);
      if (pst && pst->kind == FileKind::File && !files.removeFile(partial)) w = files.createFile(partial, true);
    }
    if (!w) {
      if (w.error().is(ErrFileExists)) continue;
      return std::unexpected(w.error());
    }
    table[name] = TopName{c, false};
    return TopChoice{c, std::move(*w), std::move(*claim)};
  }
  if (unknown) return std::unexpected(unknown);
  return fail(fmt::format("no free name for {}", name));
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
  ActAsSignedInUser asUser;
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
  if (Error e = asUser.begin(*fs)) {
    if (e.is(platform::ErrNobodySignedIn)) return failWith("nobody is signed in on " + machine);
    return failWith(e.text());
  }
  if (Error e = fs->makeDirs(root)) return failWith(e.text());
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
      if (Error err = fs->makeDirs(dest)) return failWith(err.text());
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
  if (app.ext.notify)
    app.ext.notify(app, "Files received from " + from,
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
    if (!config::serviceMode())
      fs->openFolder(root, topItems);
    else if (app.plat.services)
      sys::openFolderInSession(*app.plat.services, root, topItems);
  }
}

}  // namespace tarnlink::engine
