#include "engine/transfer.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "base/path.hpp"
#include "base/thread_annotations.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "engine/handoff.hpp"
#include "net/net.hpp"
#include "platform/files.hpp"
#include "proto/session.hpp"

namespace tarnlink::engine {

namespace {

using platform::FileKind;

Error walk(platform::Files& fs, const std::string& dir, const std::string& rel, Collection& out) {
  out.entries.push_back({FileEntry{rel, 0, true}, dir});
  auto items = fs.list(dir);
  if (!items) return {};  // a folder that cannot be listed is skipped
  std::sort(items->begin(), items->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const platform::DirItem& it : *items) {
    std::string src = joinPath({dir, it.name});
    std::string path = rel + "/" + it.name;
    std::optional<platform::FileInfo> info = it.info;
    if (!info) {
      // An item that may be a file the user chose to send: leaving it out would report a
      // transfer as done with a file missing, so it fails the transfer with its name.
      auto st = fs.stat(src, false);
      if (!st) return Error(fmt::format("can't read {}: {}", path, st.error().text()));
      info = *st;
    }
    if (info->kind == FileKind::Dir) {
      if (Error e = walk(fs, src, path, out); e.failed()) return e;
    } else if (info->kind == FileKind::File) {
      out.entries.push_back({FileEntry{path, info->size, false}, src});
      out.total += info->size;
    }
    // Links, devices and other special items are not sent.
  }
  return {};
}

// The verdict of the receiver, handed from the reply reader to the sending task.
struct ReplySlot {
  base::Mutex mu;
  base::CondVar cv;
  std::optional<FileDone> done GUARDED_BY(mu);
  bool fromReceiver GUARDED_BY(mu) = false;  // a msgFileDone arrived (not a connection failure)

  void deliver(FileDone d, bool receiver) {
    {
      base::MutexLock lk(mu);
      if (done) return;
      done = std::move(d);
      fromReceiver = receiver;
    }
    cv.notifyAll();
  }
};

void replyReader(const std::shared_ptr<proto::Session>& sess, const std::shared_ptr<ReplySlot>& slot) {
  for (;;) {
    auto m = sess->Recv();
    if (!m) {
      slot->deliver(FileDone{false, "", "connection closed: " + m.error().text()}, false);
      return;
    }
    if (m->empty() || uint8_t((*m)[0]) != proto::msgFileDone) continue;  // the greeting and anything else
    auto d = parseFileDone(payloadText(*m));
    // A verdict that does not decode must not pass as a failure without a reason.
    slot->deliver(d ? *d : FileDone{false, "", "connection closed: unreadable reply"}, true);
    return;
  }
}

// Reads exactly buf.size() bytes: ErrEOF when the file ends before the first, ErrUnexpectedEOF
// when it ends after some.
Error readExactly(platform::FileReader& r, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.read(buf.subspan(got));
    if (!n) return n.error();
    if (*n == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    got += *n;
  }
  return {};
}

// Frames in flight between the file reader and the socket writer of one send: while one frame
// is written, the next ones are read and sealed.
constexpr size_t kSendFrames = 4;
// How often a stage that waits on the other one checks whether the engine is ending.
constexpr std::chrono::milliseconds kQuitCheck{200};

// The ring of one send. Frames are laid out for sealing in place: length header, type byte,
// content, tag.
struct SendRing {
  struct Frame {
    std::vector<std::byte> buf;
    size_t content = 0;  // bytes of file content in this frame
  };
  explicit SendRing(size_t chunk) : frames(kSendFrames) {
    for (size_t i = 0; i < frames.size(); ++i) {
      frames[i].buf.resize(proto::Session::kFrameOverhead + 1 + chunk);
      (void)empty.push(i);
    }
  }
  static std::span<const std::byte> wire(const Frame& f) {
    return std::span(f.buf.data(), proto::Session::kFrameOverhead + 1 + f.content);
  }
  std::vector<Frame> frames;
  Handoff<size_t> empty{kSendFrames}, sealed{kSendFrames};
  Error readError;  // the reader's failure; set before it closes `sealed`
  OneShot written;  // the writer is done with the connection
};

// The reading stage of a send, on a thread of its own: opens each file in order, reads it into
// empty frames, seals them and hands them to the writer, until every file is read or the first
// failure (kept in the ring). While it waits, it watches for the engine ending and then closes
// the connection, so that a writer blocked on a receiver that stopped reading ends too.
void readFrames(App& app, platform::Files& fs, const std::vector<LocalEntry>& entries, proto::Session& sess,
                net::Conn& conn, SendRing& ring) {
  auto watch = [&] {
    if (app.quit.raised()) conn.close();
  };
  auto run = [&]() -> Error {
    // The impersonation of the sending task belongs to its thread; this one reads as the
    // signed-in user too.
    ActAsSignedInUser asUser(app.role);
    if (Error e = asUser.begin(fs); e.failed()) return e;
    for (const LocalEntry& le : entries) {
      if (le.Entry.IsDir) continue;
      auto file = fs.openRead(le.src);
      if (!file) return file.error();
      for (int64_t remaining = le.Entry.Size; remaining > 0;) {
        std::optional<size_t> i;
        while (!(i = ring.empty.popFor(kQuitCheck))) {
          if (ring.empty.ended()) return {};  // the writer gave up
          watch();
        }
        SendRing::Frame& f = ring.frames[*i];
        const size_t chunk = f.buf.size() - proto::Session::kFrameOverhead - 1;
        const size_t want = size_t(std::min<int64_t>(remaining, int64_t(chunk)));
        if (Error e = readExactly(**file, std::span(f.buf.data() + 5, want)); e.failed())
          return Error(fmt::format("{} changed while sending: {}", le.Entry.Path, e.text()));
        f.content = want;
        f.buf[4] = std::byte{proto::msgFileData};  // sealing turned the last one into ciphertext
        if (Error e = sess.sealFrame(std::span(f.buf.data(), proto::Session::kFrameOverhead + 1 + want)); e.failed())
          return e;
        if (!ring.sealed.push(*i)) return {};
        remaining -= int64_t(want);
      }
    }
    return {};
  };
  ring.readError = run();
  ring.sealed.close();
  while (!ring.written.waitFor(kQuitCheck)) watch();
}

}  // namespace

Result<Collection> collect(platform::Files& fs, const std::vector<std::string>& paths) {
  Collection out;
  for (const std::string& p : paths) {
    auto info = fs.stat(p, true);
    if (!info) return std::unexpected(info.error());
    std::string name = platform::baseName(p);
    if (info->kind == FileKind::File) {
      out.entries.push_back({FileEntry{name, info->size, false}, p});
      out.total += info->size;
    } else if (info->kind == FileKind::Dir) {
      if (Error e = walk(fs, p, name, out); e.failed()) return std::unexpected(e);
    }
  }
  if (out.entries.empty()) return fail("nothing to send");
  return out;
}

Error checkSendable(platform::Files& fs, const std::string& path, Role role) {
  ActAsSignedInUser asUser(role);  // read as the send will read it
  if (Error e = asUser.begin(fs); e.failed()) return e;
  auto info = fs.stat(path, true);
  if (!info) return info.error();
  if (info->kind == FileKind::File) {
    auto r = fs.openRead(path);
    if (!r) return r.error();
  }
  return {};
}

std::string fileStreamAddress(const std::string& peerAddr, const std::string& pinned, int ownPort) {
  std::string port = std::to_string(ownPort);
  if (auto hp = net::splitHostPort(pinned); hp && !hp->port.empty()) port = hp->port;
  return net::joinHostPort(net::hostOf(peerAddr), port);
}

std::string summarize(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  std::string first = platform::baseName(paths.front());
  if (paths.size() == 1) return first;
  return fmt::format("{} and {} more", first, paths.size() - 1);
}

std::string humanSize(int64_t n) {
  if (n >= 1'073'741'824) return fmt::format("{:.1f} GB", double(n) / 1'073'741'824);
  if (n >= 1'048'576) return fmt::format("{:.1f} MB", double(n) / 1'048'576);
  if (n < 1024) return fmt::format("{} bytes", n);
  return fmt::format("{:.0f} KB", double(n) / 1024);
}

Pacer::Pacer(App& app, NowFn now, SleepFn sleep) : app_(app), now_(std::move(now)), sleep_(std::move(sleep)) {
  if (!now_) now_ = [] { return Clock::now(); };
  if (!sleep_) sleep_ = [&app](Clock::duration d) { app.quit.waitFor(d); };
}

void Pacer::after(int64_t n) {
  bool sharing;
  {
    base::MutexLock lk(app_.mu);
    sharing = !app_.control.focus.empty() || !app_.remote.controlledBy.empty();
  }
  if (!sharing) {
    start_ = {};
    return;
  }
  Clock::time_point now = now_();
  if (start_ == Clock::time_point{}) {
    start_ = now;
    bytes_ = 0;
  }
  bytes_ += n;
  auto target = start_ + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(double(bytes_) / kPacedBytesPerSecond));
  if (now < target) sleep_(target - now);
}

Error ActAsSignedInUser::begin(platform::Files& fs) {
  if (!agent_) return {};
  auto u = fs.impersonateConsoleUser();
  if (!u) return u.error();
  undo_ = std::move(*u);
  return {};
}

void ActAsSignedInUser::end() {
  if (undo_) std::exchange(undo_, {})();
}

Error sendFiles(App& app, const std::string& target, const std::vector<std::string>& paths, const SendHooks& hooks) {
  auto rec = std::make_shared<Transfer>();
  rec->ID = config::randomHex(6);
  rec->Send = true;
  rec->Peer = target;
  rec->Name = summarize(paths);
  rec->State = "sending";
  app.transfers.trackTransfer(rec);
  const std::string name = rec->Name;
  // As it stands in the log and a balloon: a file name may hold anything but "/" and a zero byte.
  const std::string shownName = outsideText(name);

  auto failWith = [&](const Error& e) -> Error {
    app.transfers.updateTransfer(rec, [&](Transfer& t) {
      t.State = "failed";
      t.Error = e.text();
    });
    logf("Sending {} to {} failed: {}", shownName, target, outsideText(e.text()));  // the text may be the receiver's
    if (app.notifier)
      app.notifier->notify("Couldn't send files", fmt::format("{} → {}: {}", shownName, target, outsideText(e.text())));
    return e;
  };

  if (!app.plat.files) return failWith(Error("file access is not available on this platform"));
  platform::Files& fs = *app.plat.files;
  // As the service's agent, everything is read with the rights of the signed-in user. The
  // impersonation belongs to this thread, which runs the whole send.
  ActAsSignedInUser asUser(app.role);
  if (Error e = asUser.begin(fs); e.failed()) return failWith(e);

  auto col = collect(fs, paths);
  if (!col) return failWith(col.error());
  int64_t fileCount = 0;
  for (const LocalEntry& e : col->entries)
    if (!e.Entry.IsDir) ++fileCount;
  const int64_t total = col->total;
  app.transfers.updateTransfer(rec, [&](Transfer& t) {
    t.Files = fileCount;
    t.Total = total;
  });

  std::string addr, pinned, self;
  int port = 0;
  bool connected = false;
  {
    // Only the look-up runs under `mu`: the failure step notifies, and the notification takes it.
    base::MutexLock lk(app.mu);
    if (auto peer = app.pcs.peer(target)) {
      connected = true;
      addr = peer->Addr;
      port = app.cfg.Port;
      self = app.cfg.MachineName;
      if (auto a = app.cfg.Addresses.find(target); a != app.cfg.Addresses.end()) pinned = a->second;
    }
  }
  if (!connected) return failWith(Error(target + " is not connected"));
  auto dialed = net::dial(fileStreamAddress(addr, pinned, port),
                          std::chrono::duration_cast<net::Duration>(kSendDialTimeout));
  if (!dialed) return failWith(dialed.error());
  std::shared_ptr<net::Conn> conn = std::move(*dialed);

  conn->setDeadline(net::after(kSendHandshakeTimeout));
  auto hs = proto::ClientHandshake(conn, app.masterKey());
  if (!hs) {
    conn->close();
    return failWith(hs.error());
  }
  conn->setDeadline({});
  std::shared_ptr<proto::Session> sess = std::move(*hs);

  // From here the connection has a reader; it is closed and the reader joined on every way out.
  auto slot = std::make_shared<ReplySlot>();
  std::thread reader;
  struct Closer {
    std::shared_ptr<net::Conn>& c;
    std::thread& r;
    ~Closer() {
      c->close();
      if (r.joinable()) r.join();
    }
  } closer{conn, reader};

  // A send that failed because the receiver gave up first: its reason beats the socket's.
  auto sendFailure = [&](const Error& e) -> Error {
    base::MutexLock lk(slot->mu);
    slot->cv.waitFor(slot->mu, std::chrono::seconds(2), [&]() REQUIRES(slot->mu) { return slot->done.has_value(); });
    if (slot->done && slot->fromReceiver && !slot->done->OK && !slot->done->Error.empty())
      return Error(slot->done->Error);
    return e;
  };

  FileHeader h;
  h.ID = rec->ID;
  h.From = self;
  h.Total = total;
  h.Files.reserve(col->entries.size());
  for (const LocalEntry& e : col->entries) h.Files.push_back(e.Entry);
  {
    auto started = app.tasks.startThread("the reply reader", [sess, slot] { replyReader(sess, slot); });
    if (!started) return failWith(started.error());
    reader = std::move(*started);
  }
  conn->setWriteDeadline(net::after(kChunkWriteTimeout));
  {
    proto::Message hm = buildFileHeader(h);
    h.Files.clear();
    h.Files.shrink_to_fit();
    if (Error e = sess->Send(hm); e.failed()) return failWith(sendFailure(e));
  }
  logf("Sending {} ({}) to {}", shownName, humanSize(total), target);

  // The files are read and sealed on a thread of their own while this one writes the frames
  // before them; the reader is stopped and joined on every way out.
  int64_t largest = 1;
  for (const LocalEntry& e : col->entries)
    if (!e.Entry.IsDir) largest = std::max(largest, e.Entry.Size);
  SendRing ring(size_t(std::min<int64_t>(largest, int64_t(kChunkSize))));
  std::thread fileReader;
  {
    auto started = app.tasks.startThread("the file reader", [&] { readFrames(app, fs, col->entries, *sess, *conn, ring); });
    if (!started) return failWith(started.error());
    fileReader = std::move(*started);
  }
  auto stopReader = [&] {
    ring.empty.stop();
    ring.sealed.stop();
    ring.written.raise();
    if (fileReader.joinable()) fileReader.join();
  };
  struct ReaderStop {
    std::function<void()> fn;
    ~ReaderStop() { fn(); }
  } readerStop{stopReader};

  Pacer pacer(app, hooks.now, hooks.sleep);
  int64_t sent = 0;
  while (auto i = ring.sealed.pop()) {
    const SendRing::Frame& f = ring.frames[*i];
    if (app.quit.raised()) conn->close();  // the engine is ending: the write below fails at once
    conn->setWriteDeadline(net::after(kChunkWriteTimeout));
    if (Error e = sess->conn().write(SendRing::wire(f)); e.failed()) {
      stopReader();
      return failWith(sendFailure(e));
    }
    const int64_t n = int64_t(f.content);
    (void)ring.empty.push(*i);
    sent += n;
    app.transfers.updateTransfer(rec, [&](Transfer& t) { t.Bytes = sent; });
    pacer.after(n);
  }
  stopReader();
  if (ring.readError.failed()) return failWith(ring.readError);
  (void)sess->Send(buildFileEnd());
  // The connection's own deadline is only a backstop behind the wait: were it the same, the reply
  // reader's time-out would often end the wait first and report "connection closed: i/o timeout"
  // instead of "no reply from <target>". The connection is closed once the wait is over anyway.
  const std::chrono::milliseconds wait = hooks.verdictWait.count() > 0 ? hooks.verdictWait : kVerdictTimeout;
  conn->setDeadline(net::after(wait + std::chrono::seconds(10)));

  std::optional<FileDone> verdict;
  {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    base::MutexLock lk(slot->mu);
    while (!slot->done && std::chrono::steady_clock::now() < deadline) {
      if (app.quit.raised()) conn->close();  // the reader then reports the closed connection
      slot->cv.waitUntil(slot->mu, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500)));
    }
    verdict = slot->done;
  }
  if (!verdict) return failWith(Error("no reply from " + target));
  if (!verdict->OK) return failWith(Error(verdict->Error));

  app.transfers.updateTransfer(rec, [](Transfer& t) { t.State = "done"; });
  {
    base::MutexLock lk(app.mu);
    app.usage.FilesSent += fileCount;
    app.usage.BytesSent += total;
  }
  logf("Sent {} to {}", shownName, target);
  return {};
}

Error sendFilesQuietly(App& app, const std::string& target, const std::vector<std::string>& paths) {
  (void)sendFiles(app, target, paths);
  return {};
}

}  // namespace tarnlink::engine
