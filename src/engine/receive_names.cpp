#include "engine/receive_names.hpp"

#include <set>

#include "base/log.hpp"
#include "base/path.hpp"
#include "base/thread_annotations.hpp"
#include "base/utf16.hpp"
#include "platform/files.hpp"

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

// The partial files that running receptions of this process hold. Windows compares names
// without letter case, so there the key is in lower case.
struct Claims {
  base::Mutex mu;
  std::set<std::string> held GUARDED_BY(mu);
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
      if (claim && files.removeFile(path).ok()) ++removed;
    }
  }
  return removed;
}

}  // namespace

std::optional<PartialClaim> PartialClaim::take(const std::string& path) {
  std::string key = claimKey(path);
  Claims& c = claims();
  base::MutexLock lk(c.mu);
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
  base::MutexLock lk(c.mu);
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
      if (e.failed()) return std::unexpected(e);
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
      if (pst && pst->kind == FileKind::File && files.removeFile(partial).ok()) w = files.createFile(partial, true);
    }
    if (!w) {
      if (w.error().is(ErrFileExists)) continue;
      return std::unexpected(w.error());
    }
    table[name] = TopName{c, false};
    return TopChoice{c, std::move(*w), std::move(*claim)};
  }
  if (unknown.failed()) return std::unexpected(unknown);
  return fail(fmt::format("no free name for {}", name));
}

}  // namespace tarnlink::engine
