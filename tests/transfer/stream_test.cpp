// The file stream's records and the receiver's naming rules.
#include <set>

#include "base/path.hpp"
#include "base/utf16.hpp"
#include "harness.hpp"

namespace tarnlink::engine::testing {
namespace {

// Checks the JSON records that open and close a file stream, then how a received item gets its
// name on disk. partialPath works on text alone and derives the name of the temporary file beside
// a destination. uniqueTop works on a real folder: it takes the wanted name, that reception's own
// TopNames table and whether the item is a folder, and returns the chosen name, for a file
// together with its open partial file and claim. The result must stay alive as long as the name is
// to be held.
TEST(FileStream, HeaderAndVerdictJsonKeepTheirOrderAndOmissions) {
  FileHeader h{"0123456789ab", "ALPHA", {{"Photos", 0, true}, {"Photos/a.jpg", 3, false}}, 3};
  // A size is written even at 0, while isDir appears only when it is true.
  EXPECT_EQ(encodeFileHeader(h),
            R"({"id":"0123456789ab","from":"ALPHA","files":[{"path":"Photos","size":0,"isDir":true},)"
            R"({"path":"Photos/a.jpg","size":3}],"total":3})");
  EXPECT_EQ(parseFileHeader(encodeFileHeader(h)), h);
  EXPECT_EQ(encodeFileDone({true, "/d/Tarnlink", ""}), R"({"ok":true,"folder":"/d/Tarnlink"})");
  // ok is written even when false; an empty folder or error is left out.
  EXPECT_EQ(encodeFileDone({false, "", "bad file size"}), R"({"ok":false,"error":"bad file size"})");
  EXPECT_EQ(parseFileDone(R"({"ok":false,"error":"x"})"), (FileDone{false, "", "x"}));

  auto m = buildFileHeader(h);
  // The first byte of a message is its type and the JSON text follows; the end message is the type
  // byte alone.
  EXPECT_EQ(uint8_t(m[0]), proto::msgFileHeader);
  EXPECT_EQ(payloadText(m), encodeFileHeader(h));
  EXPECT_EQ(buildFileEnd(), proto::Message{std::byte{proto::msgFileEnd}});
}

TEST(FileStream, RecordsThatDoNotDecode) {
  // A value of the wrong type fails the whole record instead of being converted: 7 is no path, and
  // neither "1" nor 1.5 is a size.
  const char* bad[] = {
      "",
      "[]",
      "{\"files\":",
      R"({"files":{"path":"a"}})",
      R"({"files":[{"path":7,"size":1}]})",
      R"({"files":[{"path":"a","size":"1"}]})",
      R"({"files":[{"path":"a","size":1.5}]})",
      R"({"files":[{"path":"a","isDir":"yes"}]})",
      R"({"id":5,"files":[]})",
      R"({"total":"many"})",
  };
  for (const char* j : bad) EXPECT_FALSE(parseFileHeader(j).has_value()) << j;
  EXPECT_FALSE(parseFileDone(R"({"ok":"true"})").has_value());
  EXPECT_FALSE(parseFileDone("nonsense").has_value());
}

// The partial file of every name a file system takes fits beside it, in bytes (Linux) and in
// UTF-16 units (Windows).
TEST(PartialPath, ANameNearTheLimitGetsAShorterPartialNameOfItsOwn) {
  // n counts copies, not bytes, so 85 copies of a three-byte character make 255 bytes.
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The suffix ".tlpart" takes 7 bytes, so a 248-byte name reaches exactly 255 and is kept whole,
  // while 249 bytes would give 256 and must be shortened.
  struct Case {
    const char* what;
    std::string name;
    bool shortened;
  } cases[] = {
      {"short", "report.pdf", false},
      {"248 bytes", std::string(244, 'a') + ".txt", false},
      {"249 bytes", std::string(245, 'a') + ".txt", true},
      {"250 bytes", std::string(246, 'a') + ".txt", true},
      {"255 bytes", std::string(251, 'a') + ".txt", true},
      {"255 bytes of 85 three-byte characters", repeat("\u65e5", 85), true},
      {"252 bytes of 63 characters beyond U+FFFF", repeat("\U0001f600", 63), true},
      {"250 two-byte characters: 250 UTF-16 units", repeat("\u00e9", 250), true},
      {"bytes that do not decode", std::string(240, 'b') + "\xff\xfe\xc3\xe2\x82" + std::string(5, 'c'), true},
  };
  std::set<std::string> partials;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = joinPath({"/home/u/Downloads/Tarnlink", "sub"});
    const std::string dest = joinPath({dir, c.name});
    const std::string got = partialPath(dest);
    // The partial file lies in the destination's own folder, not in a shared temporary one.
    ASSERT_TRUE(got.starts_with(dir + pathSeparator()));
    const std::string name = got.substr(dir.size() + 1);
    EXPECT_TRUE(name.ends_with(".tlpart"));
    partials.insert(name);
    // A short name has no "~" and no digits, so the checks below do not apply to it.
    if (!c.shortened) {
      EXPECT_EQ(name, c.name + ".tlpart");
      continue;
    }
    // The start of the name, "~", eight hexadecimal digits, ".tlpart": never longer than the name.
    const size_t keep = name.size() - 16;
    // The 16 bytes taken off are the "~", the eight digits and the 7 bytes of ".tlpart"; a partial
    // name of 255 bytes therefore keeps 239 bytes of the original.
    EXPECT_EQ(name.substr(0, keep), c.name.substr(0, keep));
    EXPECT_EQ(name[keep], '~');
    EXPECT_EQ(name.substr(keep + 1, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_LE(name.size(), c.name.size());
    // Counting bytes alone is not enough here. The 85 three-byte characters are only 85 UTF-16
    // units, and the 16 added ASCII characters cost 16 units, so at most 69 characters (207 bytes)
    // may be kept.
    EXPECT_LE(toUTF16(name).size(), toUTF16(c.name).size());
    // Cut between characters: the kept start is whole text.
    EXPECT_EQ(toUTF16(name.substr(0, keep)), toUTF16(c.name).substr(0, toUTF16(name.substr(0, keep)).size()));
  }
  // Several cases start with the same long run of "a", so this fails if two of them end up with
  // one partial name.
  EXPECT_EQ(partials.size(), std::size(cases));
  // Names that begin alike still have partial files of their own.
  const std::string a = std::string(250, 'x') + "1", b = std::string(250, 'x') + "2";
  // The names differ only in byte 251, which lies beyond any start that can be kept, so the digits
  // must depend on the part cut off.
  EXPECT_NE(partialPath(a), partialPath(b));
  EXPECT_EQ(partialPath(a), partialPath(a));
}

class UniqueTopTest : public ::testing::Test {
 protected:
  std::string root() const { return dir.str(); }
  TempDir dir;
  hl::HeadlessFiles files;
};

// The number goes before the last dot, even when that dot is the first character, and at the end
// of a folder's name. Numbers already taken are passed over: with "Photos" and "Photos (2)"
// present, the next is "Photos (3)".
TEST_F(UniqueTopTest, NumbersTakenNamesBeforeTheExtension) {
  writeFile(dir.path() / "report.pdf", "old");
  writeFile(dir.path() / "archive.tar.gz", "old");
  writeFile(dir.path() / ".profile", "old");
  writeFile(dir.path() / "notes", "old");
  fs::create_directories(dir.path() / "Photos");
  fs::create_directories(dir.path() / "Photos (2)");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");  // a link takes its name too
  struct Case {
    std::string name;
    bool dir;
    std::string want;
  } cases[] = {
      {"report.pdf", false, "report (2).pdf"}, {"archive.tar.gz", false, "archive.tar (2).gz"},
      {".profile", false, " (2).profile"},     {"notes", false, "notes (2)"},
      {"Photos", true, "Photos (3)"},          {"fresh.txt", false, "fresh.txt"},
      {"dangling", false, "dangling (2)"},     {"dangling", true, "dangling (2)"},
  };
  for (const Case& c : cases) {
    // A table remembers its answers, so one shared by the cases would let the second "dangling"
    // row pass without a search.
    TopNames table;
    auto got = uniqueTop(files, root(), c.name, table, c.dir);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->name, c.want) << c.name;
    // The table is keyed by the name asked for, not by the one chosen.
    EXPECT_EQ(table[c.name].used, c.want);
    // The chosen name is reserved at once: a folder exists, a file's partial file is open.
    if (c.dir) {
      EXPECT_TRUE(fs::is_directory(dir.path() / c.want));
      // Removing the reservation lets a later case for the same name start from the same folder
      // contents.
      fs::remove(dir.path() / c.want);
    } else {
      ASSERT_TRUE(got->partial);
      EXPECT_TRUE(fs::exists(dir.path() / (c.want + ".tlpart")));
      // For a file only the partial file exists so far; nothing stands under the final name yet.
      EXPECT_FALSE(fs::exists(dir.path() / c.want));
      (void)got->partial->close();
      fs::remove(dir.path() / (c.want + ".tlpart"));
    }
  }
  EXPECT_EQ(readFile(dir.path() / "report.pdf"), "old");
}

TEST_F(UniqueTopTest, ANameChosenOnceIsKeptForTheWholeReception) {
  TopNames table;
  // The first call creates the folder, so by the second call the name is taken on disk. Only the
  // table tells that this reception made it; otherwise the next item of the same folder would go
  // to "Photos (2)".
  auto first = uniqueTop(files, root(), "Photos", table, true);
  auto again = uniqueTop(files, root(), "Photos", table, true);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->name, "Photos");
  EXPECT_EQ(again->name, "Photos");
}

TEST_F(UniqueTopTest, ReceptionsAtOnceNeverShareAName) {
  for (bool asDir : {true, false}) {
    constexpr int kReceptions = 8;
    // The slots exist before the threads start and each thread writes only its own, so no lock is
    // needed; they are read after the joins.
    std::vector<std::string> got(kReceptions);
    std::vector<TopChoice> partials(kReceptions);  // each reception holds its reservation
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < kReceptions; ++i)
      threads.emplace_back([&, i] {
        // Every thread waits until all eight have arrived, so that the searches overlap as much as
        // possible.
        ready++;
        while (ready < kReceptions) std::this_thread::yield();
        TopNames table;  // each reception has its own table
        auto c = uniqueTop(files, root(), asDir ? "Shared" : "shared.txt", table, asDir);
        if (c) {
          got[i] = c->name;
          partials[i] = std::move(*c);
        }
      });
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), size_t(kReceptions)) << (asDir ? "folders" : "files");
    // A failed call leaves its slot empty, and seven names plus one empty text would still count
    // as eight distinct values.
    EXPECT_EQ(distinct.count(""), 0u);
  }
}

TEST_F(UniqueTopTest, APartialFileIsTakenOnlyWhenNoReceptionHoldsIt) {
  writeFile(dir.path() / "left.txt.tlpart", "an earlier run's");
  writeFile(dir.path() / "busy.txt.tlpart", "being written");
  // The claim lives in this variable until the test ends, which keeps "busy.txt.tlpart" held
  // during the searches below.
  auto busy = PartialClaim::take((dir.path() / "busy.txt.tlpart").string());
  ASSERT_TRUE(busy);
  EXPECT_FALSE(PartialClaim::take((dir.path() / "busy.txt.tlpart").string()));
  struct Case {
    std::string name, want;
  } cases[] = {{"left.txt", "left.txt"}, {"busy.txt", "busy (2).txt"}};
  for (const Case& c : cases) {
    TopNames table;
    auto got = uniqueTop(files, root(), c.name, table, false);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->name, c.want);
    EXPECT_TRUE(got->claim);
    // The reservation holds its partial file against every other reception.
    EXPECT_FALSE(PartialClaim::take((dir.path() / (c.want + ".tlpart")).string())) << c.name;
  }
  // A leftover that nobody claims is reused but emptied first, so no bytes of the earlier run
  // remain in it; the claimed one is passed over and keeps its contents.
  EXPECT_EQ(readFile(dir.path() / "left.txt.tlpart"), "");
  EXPECT_EQ(readFile(dir.path() / "busy.txt.tlpart"), "being written");
}

TEST_F(UniqueTopTest, AFailureOtherThanATakenNameEndsTheSearch) {
  TopNames table;
  // The parent folder is missing, so every numbered name would fail in the same way; taking this
  // error for a used name would keep the search going without end.
  auto got = uniqueTop(files, (dir.path() / "missing" / "deeper").string(), "Photos", table, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrNotExist)) << got.error().text();
}

}  // namespace
}  // namespace tarnlink::engine::testing
