// The file stream's records and the receiver's naming rules.
#include "harness.hpp"

namespace tarnlink::engine::testing {
namespace {

TEST(FileStream, HeaderAndVerdictJsonKeepTheirOrderAndOmissions) {
  FileHeader h{"0123456789ab", "ALPHA", {{"Photos", 0, true}, {"Photos/a.jpg", 3, false}}, 3};
  EXPECT_EQ(encodeFileHeader(h),
            R"({"id":"0123456789ab","from":"ALPHA","files":[{"path":"Photos","size":0,"isDir":true},)"
            R"({"path":"Photos/a.jpg","size":3}],"total":3})");
  EXPECT_EQ(parseFileHeader(encodeFileHeader(h)), h);
  EXPECT_EQ(encodeFileDone({true, "/d/Tarnlink", ""}), R"({"ok":true,"folder":"/d/Tarnlink"})");
  EXPECT_EQ(encodeFileDone({false, "", "bad file size"}), R"({"ok":false,"error":"bad file size"})");
  EXPECT_EQ(parseFileDone(R"({"ok":false,"error":"x"})"), (FileDone{false, "", "x"}));

  auto m = buildFileHeader(h);
  EXPECT_EQ(uint8_t(m[0]), proto::msgFileHeader);
  EXPECT_EQ(payloadText(m), encodeFileHeader(h));
  EXPECT_EQ(buildFileEnd(), proto::Message{std::byte{proto::msgFileEnd}});
}

TEST(FileStream, RecordsThatDoNotDecode) {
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

TEST(QuoteText, EscapesLikeAQuotedLiteral) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"../x.txt", R"("../x.txt")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"Grüße/日本.txt", "\"Grüße/日本.txt\""},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"x\xE2\x80\xAEtxt.exe", R"("x\u202etxt.exe")"},
      {"\xD8\x9C\xE2\x81\xA6", R"("\u061c\u2066")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.in;
}

class UniqueTopTest : public ::testing::Test {
 protected:
  std::string root() const { return dir.str(); }
  TempDir dir;
  hl::HeadlessFiles files;
};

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
    TopNames table;
    auto got = uniqueTop(files, root(), c.name, table, c.dir);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->name, c.want) << c.name;
    EXPECT_EQ(table[c.name].used, c.want);
    // The chosen name is reserved at once: a folder exists, a file's partial file is open.
    if (c.dir) {
      EXPECT_TRUE(fs::is_directory(dir.path() / c.want));
      fs::remove(dir.path() / c.want);
    } else {
      ASSERT_TRUE(got->partial);
      EXPECT_TRUE(fs::exists(dir.path() / (c.want + ".tlpart")));
      EXPECT_FALSE(fs::exists(dir.path() / c.want));
      (void)got->partial->close();
      fs::remove(dir.path() / (c.want + ".tlpart"));
    }
  }
  EXPECT_EQ(readFile(dir.path() / "report.pdf"), "old");
}

TEST_F(UniqueTopTest, ANameChosenOnceIsKeptForTheWholeReception) {
  TopNames table;
  auto first = uniqueTop(files, root(), "Photos", table, true);
  auto again = uniqueTop(files, root(), "Photos", table, true);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->name, "Photos");
  EXPECT_EQ(again->name, "Photos");
}

TEST_F(UniqueTopTest, ReceptionsAtOnceNeverShareAName) {
  for (bool asDir : {true, false}) {
    constexpr int kReceptions = 8;
    std::vector<std::string> got(kReceptions);
    std::vector<TopChoice> partials(kReceptions);  // each reception holds its reservation
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < kReceptions; ++i)
      threads.emplace_back([&, i] {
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
    EXPECT_EQ(distinct.count(""), 0u);
  }
}

TEST_F(UniqueTopTest, APartialFileIsTakenOnlyWhenNoReceptionHoldsIt) {
  writeFile(dir.path() / "left.txt.tlpart", "an earlier run's");
  writeFile(dir.path() / "busy.txt.tlpart", "being written");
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
  EXPECT_EQ(readFile(dir.path() / "left.txt.tlpart"), "");
  EXPECT_EQ(readFile(dir.path() / "busy.txt.tlpart"), "being written");
}

TEST_F(UniqueTopTest, AFailureOtherThanATakenNameEndsTheSearch) {
  TopNames table;
  auto got = uniqueTop(files, (dir.path() / "missing" / "deeper").string(), "Photos", table, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrNotExist)) << got.error().text();
}

}  // namespace
}  // namespace tarnlink::engine::testing
