// The sender's pure pieces: sizes, display names, gathering, the record list and pacing.
#include <sys/stat.h>

#include "base/path.hpp"
#include "harness.hpp"

namespace tarnlink::engine::testing {
namespace {

TEST(HumanSize, PicksTheUnitByRange) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KB"},
      {1535, "1 KB"},
      {1536, "2 KB"},
      {1'048'575, "1024 KB"},
      {1'048'576, "1.0 MB"},
      {1'073'741'823, "1024.0 MB"},
      {1'073'741'824, "1.0 GB"},
      {5'905'580'032, "5.5 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanSize(c.n), c.want) << c.n;
}

TEST(Summarize, NamesTheOnlyItemOrTheFirstAndHowManyMore) {
  EXPECT_EQ(summarize({"/home/u/report.pdf"}), "report.pdf");
  EXPECT_EQ(summarize({"/home/u/report.pdf", "/home/u/Photos", "/tmp/Music/"}), "report.pdf and 2 more");
  EXPECT_EQ(summarize({"/home/u/Photos/"}), "Photos");
  EXPECT_EQ(summarize({}), "");
}

// A tree with files, empty folders, links and a FIFO, read through the headless files.
class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "Pick";
    writeFile(root / "b.txt", "bbb");
    writeFile(root / "a" / "z.bin", "zz");
    writeFile(root / "a" / "m" / "deep.txt", "d");
    fs::create_directories(root / "empty");
    writeFile(dir.path() / "outside" / "secret.txt", "secret");
    fs::create_directory_symlink(dir.path() / "outside", root / "linked");
    fs::create_symlink(root / "b.txt", root / "b-link.txt");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    writeFile(dir.path() / "single.pdf", "12345");
  }
  std::vector<std::string> paths(const Collection& c) {
    std::vector<std::string> out;
    for (auto& e : c.entries) out.push_back(e.Entry.Path + (e.Entry.IsDir ? "/" : ":" + std::to_string(e.Entry.Size)));
    return out;
  }
  TempDir dir;
  fs::path root;
  hl::HeadlessFiles files;
};

TEST_F(CollectTest, WalksDepthFirstInNameOrderSkippingLinksAndSpecialFiles) {
  auto c = collect(files, {(dir.path() / "single.pdf").string(), root.string()});
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(paths(*c), (std::vector<std::string>{"single.pdf:5", "Pick/", "Pick/a/", "Pick/a/m/", "Pick/a/m/deep.txt:1",
                                                  "Pick/a/z.bin:2", "Pick/b.txt:3", "Pick/empty/"}));
  EXPECT_EQ(c->total, 11);
  EXPECT_EQ(c->entries[4].src, (root / "a" / "m" / "deep.txt").string());
}

TEST_F(CollectTest, FollowsALinkThatWasChosenItself) {
  auto c = collect(files, {(root / "linked").string()});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(paths(*c), (std::vector<std::string>{"linked/", "linked/secret.txt:6"}));
}

// Files whose listing of one folder fails, as for a folder the user may not read, and whose
// listing gives no information for some items; of those, `unreadable` cannot be queried at all.
class UnlistableFiles : public hl::HeadlessFiles {
 public:
  std::string refuse, unreadable;
  Result<std::vector<platform::DirItem>> list(const std::string& d) override {
    if (d == refuse) return std::unexpected(Error("open " + d + ": Permission denied"));
    auto items = HeadlessFiles::list(d);
    if (items)
      for (auto& it : *items)
        if (it.name == "b.txt" || joinPath({d, it.name}) == unreadable) it.info.reset();
    return items;
  }
  Result<platform::FileInfo> stat(const std::string& path, bool followLink) override {
    if (path == unreadable) return std::unexpected(Error("stat " + path + ": Input/output error"));
    return HeadlessFiles::stat(path, followLink);
  }
};

TEST_F(CollectTest, AFolderThatCannotBeListedIsSkippedAFileThatCannotBeReadFails) {
  UnlistableFiles f;
  f.refuse = (root / "a").string();
  // The listing lacks b.txt's information, but b.txt itself can be read: it is sent.
  auto c = collect(f, {root.string()});
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(paths(*c), (std::vector<std::string>{"Pick/", "Pick/a/", "Pick/b.txt:3", "Pick/empty/"}));
  EXPECT_EQ(c->total, 3);
  // An item that cannot be read at all is never left out silently.
  f.unreadable = (root / "empty").string();
  auto bad = collect(f, {root.string()});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "can't read Pick/empty: stat " + f.unreadable + ": Input/output error");
}

TEST_F(CollectTest, Failures) {
  auto missing = collect(files, {root.string(), (dir.path() / "gone.txt").string()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrNotExist)) << missing.error().text();
  EXPECT_NE(missing.error().text().find("gone.txt"), std::string::npos);

  auto none = collect(files, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "nothing to send");

  auto special = collect(files, {(root / "pipe").string()});
  ASSERT_FALSE(special.has_value());
  EXPECT_EQ(special.error().text(), "nothing to send");
}

// Files that refuse to open one file for reading, as for a file another program holds locked.
class LockedFiles : public hl::HeadlessFiles {
 public:
  std::string locked;
  Result<std::unique_ptr<platform::FileReader>> openRead(const std::string& path) override {
    if (path == locked) return std::unexpected(Error("open " + path + ": Permission denied"));
    return HeadlessFiles::openRead(path);
  }
};

TEST_F(CollectTest, CheckSendableRefusesWhatTheSendCouldNotRead) {
  LockedFiles f;
  f.locked = (root / "b.txt").string();
  const std::string single = (dir.path() / "single.pdf").string();
  struct Case {
    std::string path;
    std::string error;  // "" when it may be sent
  } cases[] = {
      {single, ""},
      {root.string(), ""},                       // a folder
      {(root / "linked").string(), ""},          // a link chosen itself is followed
      {(root / "pipe").string(), ""},            // special items are left to the gathering
      {f.locked, "open " + f.locked + ": Permission denied"},
      {(dir.path() / "gone.txt").string(), "gone.txt"},
      {single + "/inside", "single.pdf/inside"},  // under a file
  };
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  for (const Case& c : cases) {
    Error e = checkSendable(f, c.path, Role::User);
    if (c.error.empty()) {
      EXPECT_TRUE(e.ok()) << c.path << ": " << e.text();
    } else {
      EXPECT_TRUE(e.failed()) << c.path;
      EXPECT_NE(e.text().find(c.error), std::string::npos) << e.text();
    }
  }
  Error dangling = checkSendable(f, (dir.path() / "dangling").string(), Role::User);
  EXPECT_TRUE(dangling.is(ErrNotExist)) << dangling.text();
}

// The file stream goes to the host of the control connection, at the port the PC was pinned with
// when its address names one, else at this PC's own port.
TEST(FileStreamAddress, ThePinnedPortWinsOverThisPCsOwn) {
  struct Case {
    const char* peerAddr;
    const char* pinned;
    const char* want;
  } cases[] = {
      {"127.0.0.1:25602", "127.0.0.1:25602", "127.0.0.1:25602"},  // dialled at the pinned address
      {"127.0.0.1:53124", "127.0.0.1:25602", "127.0.0.1:25602"},  // it dialled this PC
      {"10.0.0.3:53124", "beta.lan:25602", "10.0.0.3:25602"},
      {"10.0.0.3:53124", "", "10.0.0.3:12950"},
      {"10.0.0.3:12950", "10.0.0.3", "10.0.0.3:12950"},  // pinned without a port
      {"[fe80::1]:53124", "[fe80::1]:25602", "[fe80::1]:25602"},
      {"[fe80::1]:53124", "fe80::1", "[fe80::1]:12950"},  // a bare IPv6 address names no port
      {"beta.lan", "", "beta.lan:12950"},
      {"10.0.0.3:53124", "10.0.0.3:", "10.0.0.3:12950"},
  };
  for (const Case& c : cases) EXPECT_EQ(fileStreamAddress(c.peerAddr, c.pinned, 12950), c.want) << c.peerAddr << " " << c.pinned;
}

TEST(TransferList, KeepsTheTwentyNewestNewestFirst) {
  TransferList list;
  std::vector<std::shared_ptr<Transfer>> recs;
  for (int i = 0; i < 21; ++i) {
    auto t = std::make_shared<Transfer>();
    t->ID = "t" + std::to_string(i);
    list.trackTransfer(t);
    recs.push_back(t);
  }
  auto v = list.transferViews();
  ASSERT_EQ(v.size(), 20u);
  EXPECT_EQ(v.front().ID, "t20");
  EXPECT_EQ(v.back().ID, "t1");
  // A record that left the list can still be updated by its transfer without harm.
  list.updateTransfer(recs[0], [](Transfer& t) { t.State = "done"; });
  EXPECT_EQ(list.transferViews().size(), 20u);
}

TEST(TransferList, RateStartsAfterHalfASecond) {
  TransferList list;
  auto now = TransferList::Clock::time_point(std::chrono::hours(1));
  list.setClock([&] { return now; });
  auto t = std::make_shared<Transfer>();
  list.trackTransfer(t);
  now += std::chrono::milliseconds(400);
  list.updateTransfer(t, [](Transfer& r) { r.Bytes = 1000; });
  EXPECT_EQ(list.snapshot(t).Rate, 0);
  now += std::chrono::milliseconds(1600);
  list.updateTransfer(t, [](Transfer& r) { r.Bytes = 5000; });
  EXPECT_DOUBLE_EQ(list.snapshot(t).Rate, 2500);
  now += std::chrono::milliseconds(100);
  list.updateTransfer(t, {});  // the previous value is not kept: it is recomputed on every update
  EXPECT_NEAR(list.snapshot(t).Rate, 5000 / 2.1, 1e-9);
}

TEST(TransferList, JsonKeepsTheOrderAndLeavesOutEmptyTexts) {
  Transfer t;
  t.ID = "0123456789ab";
  t.Send = true;
  t.Peer = "BETA";
  t.Name = "a <b>";
  t.Files = 2;
  t.Bytes = 10;
  t.Total = 20;
  t.State = "sending";
  t.Rate = 1.5;
  EXPECT_EQ(transferJson(t).dump(),
            R"({"id":"0123456789ab","send":true,"peer":"BETA","name":"a <b>","files":2,"bytes":10,"total":20,)"
            R"("state":"sending","rate":1.5})");
  t.Error = "x";
  t.Folder = "/d";
  EXPECT_EQ(transferJson(t).dump().find(R"("state":"sending","error":"x","folder":"/d","rate")") != std::string::npos,
            true);
}

// The pacer against a clock that only moves when it sleeps.
struct FakeTime {
  Pacer::Clock::time_point now{std::chrono::hours(1)};
  Pacer::Clock::duration slept{};
  int sleeps = 0;
  SendHooks hooks() {
    return {[this] { return now; },
            [this](Pacer::Clock::duration d) {
              now += d;
              slept += d;
              ++sleeps;
            }};
  }
};

TEST(Pacer, HoldsFortyMebibytesPerSecondOnlyWhileInputIsShared) {
  Engine e("ALPHA");
  struct Case {
    const char* what;
    std::string focus, controlledBy;
    double wantSeconds;
  } cases[] = {
      {"focus local", "", "", 0},
      {"focus on another PC", "BETA", "", 10},
      {"controlled by another PC", "", "BETA", 10},
  };
  for (const Case& c : cases) {
    {
      base::MutexLock lk(e.app->mu);
      e.app->control.focus = c.focus;
      e.app->remote.controlledBy = c.controlledBy;
    }
    FakeTime t;
    SendHooks h = t.hooks();
    Pacer p(*e.app, h.now, h.sleep);
    for (int i = 0; i < 400; ++i) p.after(int64_t(kChunkSize));  // 400 MiB
    EXPECT_NEAR(std::chrono::duration<double>(t.slept).count(), c.wantSeconds, 0.01) << c.what;
  }
}

TEST(Pacer, StartsAFreshStretchWhenSharingStops) {
  Engine e("ALPHA");
  FakeTime t;
  SendHooks h = t.hooks();
  Pacer p(*e.app, h.now, h.sleep);
  auto setFocus = [&](const char* f) {
    base::MutexLock lk(e.app->mu);
    e.app->control.focus = f;
  };
  setFocus("BETA");
  for (int i = 0; i < 40; ++i) p.after(int64_t(kChunkSize));
  setFocus("");
  for (int i = 0; i < 40; ++i) p.after(int64_t(kChunkSize));
  t.now += std::chrono::seconds(30);  // a long unpaced stretch earns no credit
  setFocus("BETA");
  for (int i = 0; i < 40; ++i) p.after(int64_t(kChunkSize));
  EXPECT_NEAR(std::chrono::duration<double>(t.slept).count(), 2.0, 0.01);
}

}  // namespace
}  // namespace tarnlink::engine::testing
