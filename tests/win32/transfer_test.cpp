// The Windows files layer and a whole reception into the real Downloads folder, under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "base/path.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "engine/receive.hpp"
#include "engine/transfer.hpp"
#include "platform/win32/files_win32.hpp"
#include "transfer/loopback.hpp"

namespace tarnlink::engine::testing {
namespace {

namespace fs = std::filesystem;
using platform::FileKind;
using platform::win32::Win32Files;

// Removes a tree whose paths may be longer than 260 characters.
void removeTree(const std::wstring& dir) {
  WIN32_FIND_DATAW fd{};
  // A folder that doesn't exist gives INVALID_HANDLE_VALUE, so the loop is skipped and the call
  // does no harm. WinTemp relies on this when it clears a path that is usually absent.
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring n = fd.cFileName;
      // `continue` in a do-while goes on to the condition, so FindNextFileW still advances.
      // Without this skip the recursion would re-enter the same folder and climb into its parent.
      if (n == L"." || n == L"..") continue;
      std::wstring p = dir + L"\\" + n;
      // A directory that is a reparse point is not entered, so what a link points to outside the
      // tree keeps its contents.
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        removeTree(p);
      else
        DeleteFileW(p.c_str());
    } while (FindNextFileW(h, &fd));
    // The search handle keeps the folder open, so it is closed before the folder itself is
    // removed.
    FindClose(h);
  }
  // RemoveDirectoryW takes only an empty folder, hence children first.
  RemoveDirectoryW(dir.c_str());
}

// A fresh folder under the temporary folder, removed at the end.
struct WinTemp {
  // The process id separates concurrent runs and the counter separates instances within one run,
  // so `data` and `src` in one test get names ending in, say, -0 and -1. Process ids are reused,
  // so a leftover tree of the same name is cleared first.
  WinTemp() {
    static int n = 0;
    path = fs::temp_directory_path() / ("tl-xfer-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n++));
    removeTree(platform::win32::fileName(path.string()));
    fs::create_directories(path);
  }
  ~WinTemp() { removeTree(platform::win32::fileName(path.string())); }
  // An empty `rel` is handled apart because `path / ""` would end in a separator.
  std::string str(const std::string& rel = "") const { return rel.empty() ? path.string() : (path / rel).string(); }
  fs::path path;
};

// A failed open comes back as the error text in angle brackets, so a comparison fails with the
// reason shown instead of looking like an empty file. A read error ends the loop like the end of
// the file and returns what was read so far.
std::string slurp(platform::Files& f, const std::string& path) {
  auto r = f.openRead(path);
  if (!r) return "<" + r.error().text() + ">";
  std::string out;
  std::byte buf[4096];
  for (;;) {
    auto n = (*r)->read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

// Returns the first error of create, write and close; the close counts too, since it can be the
// step that fails.
Error put(platform::Files& f, const std::string& path, std::string_view content, bool exclusive) {
  auto w = f.createFile(path, exclusive);
  if (!w) return w.error();
  if (Error e = (*w)->write(std::as_bytes(std::span(content.data(), content.size()))); e.failed()) return e;
  return (*w)->close();
}

TEST(Win32Files, DownloadsFolderOfTheCurrentUser) {
  Win32Files f;
  std::string d = f.userDownloads(false);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(platform::baseName(d), "Downloads");
  auto st = f.stat(d, true);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(st->kind, FileKind::Dir);
}

TEST(Win32Files, ExclusiveCreationAndRenamingNeverReplace) {
  Win32Files f;
  WinTemp t;
  EXPECT_TRUE(f.makeDir(t.str("Photos")).ok());
  EXPECT_TRUE(f.makeDir(t.str("Photos")).is(platform::ErrFileExists));

  ASSERT_TRUE(put(f, t.str("a.txt"), "first", true).ok());
  EXPECT_TRUE(put(f, t.str("a.txt"), "second", true).is(platform::ErrFileExists));
  // The refused create must also leave the old content alone, not truncate it before failing.
  EXPECT_EQ(slurp(f, t.str("a.txt")), "first");

  ASSERT_TRUE(put(f, t.str("b.txt.tlpart"), "bee", false).ok());
  // The refused rename must keep its source as well: the replacing rename below uses the same
  // partial file.
  EXPECT_TRUE(f.rename(t.str("b.txt.tlpart"), t.str("a.txt"), false).is(platform::ErrFileExists));
  EXPECT_EQ(slurp(f, t.str("a.txt")), "first");
  EXPECT_TRUE(f.rename(t.str("b.txt.tlpart"), t.str("a.txt"), true).ok());
  EXPECT_EQ(slurp(f, t.str("a.txt")), "bee");

  // A truncating create really truncates.
  ASSERT_TRUE(put(f, t.str("a.txt"), "x", false).ok());
  // The old content was "bee", so a create that only overwrote would leave "xee".
  EXPECT_EQ(slurp(f, t.str("a.txt")), "x");

  auto missing = f.stat(t.str("none"), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrNotExist)) << missing.error().text();
  EXPECT_TRUE(f.removeFile(t.str("a.txt")).ok());
  EXPECT_FALSE(fs::exists(t.path / "a.txt"));
}

TEST(Win32Files, ListsKindsAndSizesAndHandlesLongPaths) {
  Win32Files f;
  WinTemp t;
  // Deeper than the old 260-character limit.
  std::string deep = t.str();
  // Twelve levels of 31 characters each, separator included, add 372 to the base path, while each
  // single name stays at 30.
  for (int i = 0; i < 12; ++i) deep += "\\" + std::string(30, char('a' + i));
  ASSERT_TRUE(f.makeDirs(deep).ok()) << deep.size();
  EXPECT_TRUE(f.makeDirs(deep).ok());  // already there
  ASSERT_TRUE(put(f, deep + "\\file.bin", "12345", false).ok());
  EXPECT_EQ(slurp(f, deep + "\\file.bin"), "12345");

  ASSERT_TRUE(put(f, t.str("z.txt"), "zz", false).ok());
  auto items = f.list(t.str());
  ASSERT_TRUE(items.has_value()) << items.error().text();
  std::map<std::string, std::pair<FileKind, int64_t>> got;
  for (auto& it : *items) {
    ASSERT_TRUE(it.info.has_value());
    got[it.name] = {it.info->kind, it.info->size};
  }
  // Only the top level is listed: the first folder of the deep chain and z.txt, not the eleven
  // folders below.
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got["z.txt"], std::make_pair(FileKind::File, int64_t(2)));
  EXPECT_EQ(got["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"].first, FileKind::Dir);
  // Windows doesn't normalise paths behind the `\\?\` prefix, so forward slashes must be turned
  // into backslashes, and a share's leading `\\` gives way to `UNC\`.
  EXPECT_EQ(platform::win32::fileName("C:\\x/y"), L"\\\\?\\C:\\x\\y");
  EXPECT_EQ(platform::win32::fileName("\\\\srv\\share\\f"), L"\\\\?\\UNC\\srv\\share\\f");
}

// Under Wine everything runs in one session whose user is the console user, so the agent's way
// (through the console user's token) finds the same folder and impersonation succeeds.
TEST(Win32Files, TheConsoleUsersDownloadsAndImpersonation) {
  Win32Files f;
  EXPECT_EQ(f.userDownloads(true), f.userDownloads(false));
  WinTemp t;
  auto undo = f.impersonateConsoleUser();
  ASSERT_TRUE(undo.has_value()) << undo.error().text();
  EXPECT_TRUE(put(f, t.str("as-user.txt"), "u", true).ok());
  (*undo)();
  // Read after `undo`, so the file written as the console user is also readable under the
  // process's own identity.
  EXPECT_EQ(slurp(f, t.str("as-user.txt")), "u");
}

TEST(Win32Transfer, AFolderArrivesInDownloadsTarnlink) {
  // Locals are destroyed in reverse order: `files` outlives the apps that reach it through `plat`,
  // and the temporary folders go only after the apps and the server.
  Win32Files files;
  platform::Platform plat;
  plat.files = &files;
  WinTemp data, src;
  auto b = newApp(engineConfig("BETA"), plat, data.str("b"));
  {
    base::MutexLock lk(b->mu);
    b->control.gameLock = true;  // no Explorer window in the test
  }
  // The server comes before the sender because its port goes into ALPHA's configuration.
  FileServer server(*b);
  auto a = newApp(engineConfig("ALPHA", server.port()), plat, data.str("a"));
  connectPeer(*a, "BETA");

  const std::string root = receiveRoot(*b);
  ASSERT_EQ(root, joinPath({files.userDownloads(false), "Tarnlink"}));
  fs::create_directories(src.path / "Report Q3" / "charts");
  // One byte over 1 MiB: an odd size, so any even block size leaves a shorter last block.
  std::ofstream(src.path / "Report Q3" / "summary.txt", std::ios::binary) << std::string(1'048'577, 'q');
  std::ofstream(src.path / "Report Q3" / "charts" / fs::u8path("Grüße.csv"), std::ios::binary) << "1;2";
  // Nothing waits after this call, so the checks below need the reception to be complete when it
  // returns.
  Error e = sendFiles(*a, "BETA", {src.str("Report Q3")});
  ASSERT_TRUE(e.ok()) << e.text();

  // The name may already be taken by an earlier run in the same prefix.
  auto views = b->transfers.transferViews();
  ASSERT_FALSE(views.empty());
  EXPECT_EQ(views.front().State, "done");
  EXPECT_EQ(views.front().Folder, root);
  std::string top;
  // Tries "Report Q3", then "Report Q3 (2)" up to "(99)". A missing candidate makes slurp return
  // bracketed error text, which cannot equal "1;2".
  for (int n = 1; n < 100 && top.empty(); ++n) {
    std::string name = n == 1 ? "Report Q3" : "Report Q3 (" + std::to_string(n) + ")";
    if (slurp(files, root + "\\" + name + "\\charts\\Grüße.csv") == "1;2") top = root + "\\" + name;
  }
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(slurp(files, top + "\\summary.txt"), std::string(1'048'577, 'q'));
  EXPECT_FALSE(files.stat(top + "\\summary.txt.tlpart", false).has_value());
  std::error_code ec;
  fs::remove_all(fs::u8path(top), ec);
}

// A name as long as a name may be, nearly: its partial file cannot add ".tlpart" and takes a
// shorter name of its own.
TEST(Win32Transfer, ANameOf250CharactersArrives) {
  Win32Files files;
  platform::Platform plat;
  plat.files = &files;
  WinTemp data, src;
  auto b = newApp(engineConfig("BETA"), plat, data.str("b"));
  {
    base::MutexLock lk(b->mu);
    b->control.gameLock = true;  // no Explorer window in the test
  }
  FileServer server(*b);
  auto a = newApp(engineConfig("ALPHA", server.port()), plat, data.str("a"));
  connectPeer(*a, "BETA");

  // Unique in the prefix, which earlier runs share.
  std::string name = "long-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount()) + "-";
  // Pads to exactly 250, less 4 for ".txt": a 17-character prefix gets 229 times 'n', and 17 + 229
  // + 4 = 250.
  name += std::string(250 - 4 - name.size(), 'n') + ".txt";
  // Adding the 7 characters of ".tlpart" would make 257, over the 255 a single name may have.
  ASSERT_EQ(name.size(), 250u);
  const std::string from = joinPath({src.str(), name});
  // Written through the files layer because the full path can pass 260 characters.
  ASSERT_TRUE(put(files, from, "the long one", true).ok());
  Error e = sendFiles(*a, "BETA", {from});
  ASSERT_TRUE(e.ok()) << e.text();

  const std::string root = receiveRoot(*b);
  const std::string got = joinPath({root, name});
  EXPECT_EQ(slurp(files, got), "the long one");
  EXPECT_EQ(b->transfers.transferViews().front().State, "done");
  EXPECT_FALSE(files.stat(partialPath(got), false).has_value());
  // The file lies in the real Downloads folder, which no WinTemp cleans up.
  EXPECT_TRUE(files.removeFile(got).ok());
}

}  // namespace
}  // namespace tarnlink::engine::testing
