#include "engine/receive.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "base/stream.hpp"
#include "config/config.hpp"
#include "config/process.hpp"
#include "engine/app.hpp"
#include "engine/transfer.hpp"
#include "engine/transfer_stream.hpp"
#include "net/net.hpp"
#include "proto/paths.hpp"
#include "proto/session.hpp"

namespace tarnlink::engine {

namespace {

using platform::ErrFileExists;
using platform::ErrNoSuchFile;

// "name (n)ext" with the extension from the last dot.
std::string candidate(const std::string& name, int n) {
  if (n == 1) return name;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_of("/\\", dot) != std::string::npos)
    return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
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

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence is kept as it is; anything else byte by byte as \xNN.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!ok) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out += "\"";
  return out;
}

void installFileTransfer(App& app) {
  app.ext.receiveFiles = [](App& a, std::shared_ptr<proto::Session> sess, std::shared_ptr<net::Conn> conn,
                            Message first) { receiveFiles(a, *sess, *conn, first); };
}

std::string userDownloads(App& app) {
  if (!app.plat.files) return {};
  return app.plat.files->userDownloads(config::serviceMode());
}

std::string receiveRoot(App& app) {
  std::string d = userDownloads(app);
  if (d.empty()) return {};
  return platform::joinPath(d, "Tarnlink");
}

Result<TopChoice> uniqueTop(platform::Files& files, const std::string& folder, const std::string& name,
                            TopNames& table, bool dir) {
  if (auto it = table.find(name); it != table.end()) return TopChoice{it->second.used, nullptr};
  // A name whose test fails counts as taken; where the file system refuses every candidate (a
  // name longer than it allows) the search must still end, with that failure.
  constexpr int kMaxCandidates = 10'000;
  Error unknown;
  for (int n = 1; n <= kMaxCandidates; ++n) {
    std::string c = candidate(name, n);
    std::string path = platform::joinPath(folder, c);
    if (dir) {
      // Creating the folder is the test and the reservation in one step.
      Error e = files.makeDir(path);
      if (e.is(ErrFileExists)) continue;
      if (e) return std::unexpected(e);
      table[name] = TopName{c, true, false};
      return TopChoice{c, nullptr};
    }
    auto st = files.stat(path, false);
    if (st) continue;  // there: taken
    if (!st.error().is(ErrNoSuchFile)) {
      unknown = st.error();  // unknown: taken
      continue;
    }
    auto w = files.createFile(path + std::string(kPartialSuffix), true);
    if (!w) {
      if (w.error().is(ErrFileExists)) continue;  // another reception is writing that name
      return std::unexpected(w.error());
    }
    table[name] = TopName{c, false, false};
    return TopChoice{c, std::move(*w)};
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
    std::lock_guard lk(app.mu);
    machine = app.cfg.MachineName;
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

  std::vector<std::string> partials;
  std::unique_ptr<platform::FileWriter> current;
  struct Undo {
    std::function<void()> fn;
    void run() {
      if (fn) std::exchange(fn, {})();
    }
    ~Undo() { run(); }
  } undo;
  platform::Files* fs = app.plat.files;

  auto failWith = [&](const std::string& text) {
    if (current) {
      (void)current->close();
      current.reset();
    }
    for (const std::string& p : partials) (void)fs->removeFile(p);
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
  if (config::serviceMode()) {
    auto u = fs->impersonateConsoleUser();
    if (!u) {
      if (u.error().is(platform::ErrNobodySignedIn)) return failWith("nobody is signed in on " + machine);
      return failWith(u.error().text());
    }
    undo.fn = std::move(*u);
  }
  if (Error e = fs->makeDirs(root)) return failWith(e.text());
  logf("Receiving {} ({}) from {}", outsideText(name), humanSize(h.Total), from);

  TopNames tops;
  std::vector<std::string> topItems;
  std::span<const std::byte> left;  // data of the last message not written yet (valid until Recv)
  int64_t written = 0;
  for (const FileEntry& e : h.Files) {
    auto segs = proto::SafeRelPath(e.Path);
    if (!segs) return failWith(fmt::format("unsafe file name {}: {}", quoteText(e.Path), segs.error().text()));
    const bool single = segs->size() == 1;
    auto top = uniqueTop(*fs, root, (*segs)[0], tops, e.IsDir || !single);
    if (!top) return failWith(top.error().text());
    TopName& tn = tops[(*segs)[0]];
    (*segs)[0] = top->name;
    std::string dest = root;
    for (const std::string& s : *segs) dest = platform::joinPath(dest, s);
    if (single && std::find(topItems.begin(), topItems.end(), dest) == topItems.end()) topItems.push_back(dest);

    if (e.IsDir) {
      if (Error err = fs->makeDirs(dest)) return failWith(err.text());
      continue;
    }
    if (e.Size < 0) {
      if (top->partial) {
        (void)top->partial->close();
        (void)fs->removeFile(dest + std::string(kPartialSuffix));
      }
      return failWith("bad file size");
    }
    if (!single) {
      std::string parent = root;
      for (size_t i = 0; i + 1 < segs->size(); ++i) parent = platform::joinPath(parent, (*segs)[i]);
      (void)fs->makeDirs(parent);  // a real problem shows when the partial file is created
    }
    const std::string partial = dest + std::string(kPartialSuffix);
    if (top->partial) {
      current = std::move(top->partial);
    } else {
      // A top-level file's partial name is not this reception's (its name was reserved as a
      // folder, or the file was already put in place once): it must not take over a partial file
      // that may belong to someone else.
      auto w = fs->createFile(partial, single);
      if (!w) return failWith(w.error().text());
      current = std::move(*w);
    }
    partials.push_back(partial);

    for (int64_t remaining = e.Size; remaining > 0;) {
      if (left.empty()) {
        conn.setReadDeadline(net::after(kReceiveWait));
        for (;;) {
          auto m = sess.Recv();
          if (!m) return failWith("transfer interrupted: " + m.error().text());
          if (m->empty()) continue;
          uint8_t type = uint8_t((*m)[0]);
          if (type == proto::msgFileData) {
            left = m->subspan(1);
            if (left.empty()) continue;
            break;
          }
          if (type == proto::msgFileEnd) return failWith("transfer interrupted: " + ErrUnexpectedEOF.text());
        }
      }
      size_t n = size_t(std::min<int64_t>(remaining, int64_t(left.size())));
      if (Error err = current->write(left.first(n))) return failWith(fmt::format("can't save {}: {}", e.Path, err.text()));
      left = left.subspan(n);
      remaining -= int64_t(n);
      written += int64_t(n);
      app.transfers.updateTransfer(rec, [&](Transfer& t) { t.Bytes = written; });
    }
    Error closed = current->close();
    current.reset();
    if (closed) return failWith(closed.text());
    // A top-level file replaces nothing: its name was free when reserved, and if something took
    // it since, the rename fails instead of overwriting. Inside a folder this reception created,
    // and for a top-level file it already wrote, a later entry of the same name replaces it.
    const bool replace = !single || tn.written;
    if (Error err = fs->rename(partial, dest, replace)) return failWith(err.text());
    partials.pop_back();
    if (single) tn.written = true;
  }

  app.transfers.updateTransfer(rec, [](Transfer& t) { t.State = "done"; });
  (void)sess.Send(buildFileDone(FileDone{true, root, ""}));
  undo.run();
  logf("Received {} from {} into {}", outsideText(name), from, root);
  if (app.ext.notify)
    app.ext.notify(app, "Files received from " + from,
                   fmt::format("{} ({}) saved to Downloads\\Tarnlink", name, humanSize(h.Total)));
  bool gameLock;
  {
    std::lock_guard lk(app.mu);
    app.usage.FilesReceived += fileCount;
    gameLock = app.gameLock;
  }
  // An agent runs as the local system account: Explorer started from it would run with those
  // rights on the user's desktop. It opens in the user's session once the service can start
  // programs there; until then an agent opens nothing.
  if (!gameLock && !config::serviceMode()) {
    std::sort(topItems.begin(), topItems.end());
    fs->openFolder(root, topItems);
  }
}

}  // namespace tarnlink::engine
