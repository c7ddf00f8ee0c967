// Whole transfers between two engines over real loopback connections.
#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include "base/log.hpp"
#include "harness.hpp"
#include "platform/service.hpp"

namespace tarnlink::engine::testing {
namespace {

TEST(Transfer, OneFileArrivesWithRecordsOnBothPCs) {
  Pair p;
  TempDir src;
  const std::string content = pattern(3000);
  writeFile(src.path() / "report.pdf", content);
  ASSERT_TRUE(p.send({src.path() / "report.pdf"}).ok());

  EXPECT_EQ(tree(p.b.received()), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(readFile(p.b.received() / "report.pdf"), content);

  Transfer s = newest(p.a), r = newest(p.b);
  EXPECT_TRUE(s.Send);
  EXPECT_FALSE(r.Send);
  EXPECT_EQ(s.ID.size(), 12u);
  EXPECT_EQ(s.ID, r.ID);
  for (const Transfer* t : {&s, &r}) {
    EXPECT_EQ(t->State, "done");
    EXPECT_EQ(t->Name, "report.pdf");
    EXPECT_EQ(t->Files, 1);
    EXPECT_EQ(t->Bytes, 3000);
    EXPECT_EQ(t->Total, 3000);
    EXPECT_EQ(t->Error, "");
  }
  EXPECT_EQ(s.Peer, "BETA");
  EXPECT_EQ(r.Peer, "ALPHA");
  EXPECT_EQ(r.Folder, p.b.received().string());
  EXPECT_EQ(s.Folder, "");

  {
    base::MutexLock la(p.a.app->mu);
    EXPECT_EQ(p.a.app->usage.FilesSent, 1);
    EXPECT_EQ(p.a.app->usage.BytesSent, 3000);
  }
  // The receiver announces and counts after its reply to the sender, so a send returns before that.
  EXPECT_TRUE(waitUntil([&] {
    base::MutexLock lb(p.b.app->mu);
    return p.b.app->usage.FilesReceived == 1;
  }));
  EXPECT_TRUE(p.a.notifications().empty());  // a successful send shows nothing
  EXPECT_EQ(p.b.notifications(), (std::vector<std::pair<std::string, std::string>>{
                                     {"Files received from ALPHA", "report.pdf (3 KB) saved to Downloads\\Tarnlink"}}));
  auto opened = openedWhenThere(*p.b.files, 1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, p.b.received().string());
  EXPECT_EQ(opened[0].second, std::vector<std::string>{(p.b.received() / "report.pdf").string()});
}

// A receiver that records the stream's messages instead of saving them, then agrees.
struct Recorded {
  std::mutex mu;
  std::vector<std::pair<uint8_t, size_t>> msgs;  // type, length after the type byte
};

TEST(Transfer, ContentTravelsInMessagesOfAtMostOneMebibyteOfOneFile) {
  struct Case {
    size_t size;
    std::vector<size_t> data;  // the data messages' lengths
  } cases[] = {
      {0, {}},
      {1, {1}},
      {1'048'576, {1'048'576}},
      {1'048'577, {1'048'576, 1}},
      {2'097'152 + 10, {1'048'576, 1'048'576, 10}},
  };
  for (const Case& c : cases) {
    auto rec = std::make_shared<Recorded>();
    Pair p(nullptr, [rec](App&, proto::Session& s, net::Conn&, std::span<const std::byte>) {
      for (;;) {
        auto m = s.Recv();
        if (!m || m->empty()) return;
        std::lock_guard lk(rec->mu);
        rec->msgs.emplace_back(uint8_t((*m)[0]), m->size() - 1);
        if (uint8_t((*m)[0]) == proto::msgFileEnd) break;
      }
      (void)s.Send(buildFileDone({true, "/x", ""}));
    });
    TempDir src;
    writeFile(src.path() / "f.bin", pattern(c.size));
    writeFile(src.path() / "g.bin", "tail");
    ASSERT_TRUE(p.send({src.path() / "f.bin", src.path() / "g.bin"}).ok()) << c.size;
    std::vector<std::pair<uint8_t, size_t>> want;
    for (size_t n : c.data) want.emplace_back(proto::msgFileData, n);
    want.emplace_back(proto::msgFileData, 4);  // the next file starts a message of its own
    want.emplace_back(proto::msgFileEnd, 0);
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(rec->msgs, want) << c.size;
  }
  // And the real receiver puts the bytes back together at those boundaries.
  Pair p;
  TempDir src;
  const std::string exact = pattern(1'048'576, 2), over = pattern(1'048'577, 3);
  writeFile(src.path() / "exact.bin", exact);
  writeFile(src.path() / "over.bin", over);
  ASSERT_TRUE(p.send({src.path() / "exact.bin", src.path() / "over.bin"}).ok());
  EXPECT_EQ(readFile(p.b.received() / "exact.bin"), exact);
  EXPECT_EQ(readFile(p.b.received() / "over.bin"), over);
}

TEST(Transfer, FoldersAreRecreatedEmptyOnesIncludedAndLinksAreNotFollowed) {
  Pair p;
  TempDir src;
  fs::create_directories(src.path() / "Photos" / "2024" / "empty");
  fs::create_directories(src.path() / "Photos" / "blank");
  writeFile(src.path() / "Photos" / "2024" / "a.jpg", pattern(5000, 4));
  writeFile(src.path() / "outside" / "secret.txt", "secret");
  fs::create_directory_symlink(src.path() / "outside", src.path() / "Photos" / "elsewhere");
  fs::create_symlink(src.path() / "Photos" / "2024" / "a.jpg", src.path() / "Photos" / "a-again.jpg");
  fs::create_directories(src.path() / "Empty" / "x" / "y");

  ASSERT_TRUE(p.send({src.path() / "Photos", src.path() / "Empty"}).ok());
  EXPECT_EQ(tree(p.b.received()), (std::vector<std::string>{"Empty/", "Empty/x/", "Empty/x/y/", "Photos/", "Photos/2024/",
                                                            "Photos/2024/a.jpg", "Photos/2024/empty/", "Photos/blank/"}));
  EXPECT_EQ(readFile(p.b.received() / "Photos" / "2024" / "a.jpg"), pattern(5000, 4));
  EXPECT_EQ(newest(p.b).Name, "Photos and 1 more");
  EXPECT_EQ(newest(p.b).Files, 1);

  // A folder of empty folders only: zero files, nothing to wait for.
  ASSERT_TRUE(p.send({src.path() / "Empty"}).ok());
  Transfer r = newest(p.b);
  EXPECT_EQ(r.State, "done");
  EXPECT_EQ(r.Files, 0);
  EXPECT_EQ(r.Total, 0);
  EXPECT_TRUE(fs::is_directory(p.b.received() / "Empty (2)" / "x" / "y"));
}

TEST(Transfer, TakenTopLevelNamesGetANumberAndNothingOldIsReplaced) {
  Pair p;
  TempDir src;
  writeFile(src.path() / "Photos" / "a.jpg", "first");
  writeFile(src.path() / "Photos" / "sub" / "b.jpg", "second");
  writeFile(src.path() / "report.pdf", "new report");
  writeFile(src.path() / "archive.tar.gz", "new archive");
  writeFile(src.path() / ".profile", "new profile");
  writeFile(p.b.received() / "report.pdf", "old report");
  writeFile(p.b.received() / "archive.tar.gz", "old archive");
  writeFile(p.b.received() / ".profile", "old profile");

  ASSERT_TRUE(p.send({src.path() / "Photos"}).ok());
  ASSERT_TRUE(p.send({src.path() / "Photos", src.path() / "report.pdf", src.path() / "archive.tar.gz",
                       src.path() / ".profile"}).ok());
  EXPECT_EQ(tree(p.b.received()),
            (std::vector<std::string>{" (2).profile", ".profile", "Photos (2)/", "Photos (2)/a.jpg", "Photos (2)/sub/",
                                      "Photos (2)/sub/b.jpg", "Photos/", "Photos/a.jpg", "Photos/sub/", "Photos/sub/b.jpg",
                                      "archive.tar (2).gz", "archive.tar.gz", "report (2).pdf", "report.pdf"}));
  EXPECT_EQ(readFile(p.b.received() / "report.pdf"), "old report");
  EXPECT_EQ(readFile(p.b.received() / "report (2).pdf"), "new report");
  EXPECT_EQ(readFile(p.b.received() / "Photos (2)" / "sub" / "b.jpg"), "second");
  EXPECT_EQ(readFile(p.b.received() / " (2).profile"), "new profile");
  // The folder opens with the top-level items selected, sorted by path.
  auto opened = openedWhenThere(*p.b.files, 2);
  ASSERT_EQ(opened.size(), 2u);
  const fs::path r = p.b.received();
  EXPECT_EQ(opened[1].second, (std::vector<std::string>{(r / " (2).profile").string(), (r / "Photos (2)").string(),
                                                        (r / "archive.tar (2).gz").string(),
                                                        (r / "report (2).pdf").string()}));
}

TEST(Transfer, GameLockSavesAndAnnouncesButOpensNothing) {
  Pair p;
  {
    base::MutexLock lk(p.b.app->mu);
    p.b.app->control.gameLock = true;
  }
  TempDir src;
  writeFile(src.path() / "a.txt", "a");
  ASSERT_TRUE(p.send({src.path() / "a.txt"}).ok());
  EXPECT_EQ(readFile(p.b.received() / "a.txt"), "a");
  // The receiver announces and decides about the folder after its reply: once its handler has
  // returned, both have happened.
  ASSERT_TRUE(waitUntil([&] { return p.server.served() == 1; }));
  EXPECT_EQ(p.b.notifications().size(), 1u);
  EXPECT_TRUE(p.b.files->opened().empty());
}

TEST(Transfer, DataMessagesMayCrossFileBoundaries) {
  Engine b("BETA");
  FileServer server(*b.app);
  RawSender s(server.port(), b.app->masterKey());
  s.header({"0123456789ab", "alpha pc", {{"ten.txt", 10}, {"Docs", 0, true}, {"Docs/seven.txt", 7}, {"empty", 0}}, 17});
  s.data("0123456789abcde");  // all of the first file and the start of the next one
  s.data("fg");
  auto v = s.verdict();  // no msgFileEnd: the receiver answers once everything is written
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (FileDone{true, b.received().string(), ""}));
  EXPECT_EQ(readFile(b.received() / "ten.txt"), "0123456789");
  EXPECT_EQ(readFile(b.received() / "Docs" / "seven.txt"), "abcdefg");
  EXPECT_EQ(readFile(b.received() / "empty"), "");
  EXPECT_EQ(newest(b).Peer, "ALPHAPC");  // the sender's name is cleaned
  EXPECT_EQ(newest(b).Name, "ten.txt and 2 more");
}

// Files of a sender that truncates one file to half its size just before it is read.
class ShrinkingFiles : public hl::HeadlessFiles {
 public:
  std::string victim;
  Result<std::unique_ptr<platform::FileReader>> openRead(const std::string& path) override {
    if (path == victim) fs::resize_file(path, fs::file_size(path) / 2);
    return HeadlessFiles::openRead(path);
  }
};

TEST(TransferFailure, AFileTruncatedWhileSendingNamesItsPath) {
  ShrinkingFiles files;
  Pair p(&files);
  TempDir src;
  writeFile(src.path() / "Photos" / "a.jpg", "small");
  writeFile(src.path() / "Photos" / "big.bin", pattern(3 * 1'048'576));
  files.victim = (src.path() / "Photos" / "big.bin").string();

  Error e = p.send({src.path() / "Photos"});
  EXPECT_EQ(e.text(), "Photos/big.bin changed while sending: unexpected EOF");
  Transfer s = newest(p.a);
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Error, e.text());
  EXPECT_EQ(p.a.notifications(), (std::vector<std::pair<std::string, std::string>>{
                                     {"Couldn't send files", "Photos → BETA: " + e.text()}}));
  // The receiver gives up on the broken stream and keeps no trace of the unfinished file.
  ASSERT_TRUE(waitUntil([&] { return peekNewest(p.b).State == "failed"; }));
  EXPECT_EQ(newest(p.b).Error.rfind("transfer interrupted: ", 0), 0u) << newest(p.b).Error;
  EXPECT_EQ(tree(p.b.received()), (std::vector<std::string>{"Photos/", "Photos/a.jpg"}));
}

TEST(TransferFailure, AStreamEndingInTheThirdOfFiveFilesKeepsOnlyTheFirstTwo) {
  Engine b("BETA");
  FileServer server(*b.app);
  RawSender s(server.port(), b.app->masterKey());
  s.header({"0123456789ab", "ALPHA", {{"f1", 4}, {"f2", 4}, {"f3", 4}, {"f4", 4}, {"f5", 4}}, 20});
  s.data("1111");
  s.data("2222");
  s.data("33");
  s.end();
  auto v = s.verdict();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (FileDone{false, "", "transfer interrupted: unexpected EOF"}));
  EXPECT_EQ(tree(b.received()), (std::vector<std::string>{"f1", "f2"}));
  Transfer r = newest(b);
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.Error, "transfer interrupted: unexpected EOF");
  EXPECT_EQ(r.Bytes, 10);
  EXPECT_TRUE(b.notifications().empty());
  EXPECT_TRUE(b.files->opened().empty());
}

TEST(TransferFailure, RefusedHeadersGetNoReplyAndNoRecord) {
  const char* headers[] = {
      R"({"id":"x","from":"A","files":[],"total":0})",
      R"({"id":"x","from":"A","files":[{"path":"a","size":"big"}]})",
      "not json",
  };
  for (const char* h : headers) {
    Engine b("BETA");
    FileServer server(*b.app);
    RawSender s(server.port(), b.app->masterKey());
    proto::Message m{std::byte{proto::msgFileHeader}};
    for (char c : std::string_view(h)) m.push_back(std::byte(c));
    s.send(m);
    EXPECT_FALSE(s.verdict().has_value()) << h;
    EXPECT_TRUE(b.app->transfers.transferViews().empty()) << h;
  }
}

// A stream that names the receiving PC as its sender is refused with a reason and leaves nothing:
// neither one from a PC that uses this name, nor one from this PC that reached its own port.
TEST(TransferFailure, AStreamUnderThisPCsOwnNameIsRefused) {
  {
    tarnlink::logger().reset();
    Engine b("BETA");
    FileServer server(*b.app);
    RawSender s(server.port(), b.app->masterKey());
    s.header({"0123456789ab", " beta", {{"x.txt", 2}}, 2});
    auto v = s.verdict();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, (FileDone{false, "", "BETA refused files sent under its own name"}));
    EXPECT_TRUE(tree(b.downloads.path()).empty());
    EXPECT_TRUE(b.app->transfers.transferViews().empty());
    auto lines = tarnlink::logger().recent(tarnlink::Logger::kRecentMax);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                return l.ends_with("Refused files from BETA: the stream names this PC as its sender");
              }), 1) << ::testing::PrintToString(lines);
  }
  {
    // ALPHA's record of BETA leads to ALPHA's own port.
    Engine a("ALPHA");
    FileServer own(*a.app);
    {
      base::MutexLock lk(a.app->mu);
      a.app->cfg.Port = own.port();
    }
    connectPeer(*a.app, "BETA");
    TempDir src;
    writeFile(src.path() / "big.bin", pattern(2'000'000, 5));
    Error e = sendFiles(*a.app, "BETA", {(src.path() / "big.bin").string()});
    EXPECT_EQ(e.text(), "ALPHA refused files sent under its own name");
    EXPECT_TRUE(tree(a.downloads.path()).empty());
    auto v = a.app->transfers.transferViews();
    ASSERT_EQ(v.size(), 1u);  // the send alone
    EXPECT_EQ(v[0].State, "failed");
    EXPECT_TRUE(v[0].Send);
  }
}

TEST(TransferFailure, UnsafeAndBadEntriesFailTheReceptionWithTheirReason) {
  struct Case {
    FileEntry entry;
    std::string error;
  } cases[] = {
      {{"../x.txt", 1}, R"(unsafe file name "../x.txt": bad path segment)"},
      {{"\\x.txt", 1}, R"(unsafe file name "\\x.txt": absolute path)"},
      {{"D:\\x.txt", 1}, R"(unsafe file name "D:\\x.txt": bad character in name)"},
      {{"Docs/con.txt", 1}, R"(unsafe file name "Docs/con.txt": reserved device name)"},
      {{"tab\there", 1}, R"(unsafe file name "tab\there": control character in name)"},
      {{"x\xE2\x80\xAEtxt.exe", 1}, R"(unsafe file name "x\u202etxt.exe": bidirectional control in name)"},
      {{"neg.bin", -1}, "bad file size"},
  };
  for (const Case& c : cases) {
    Engine b("BETA");
    FileServer server(*b.app);
    RawSender s(server.port(), b.app->masterKey());
    s.header({"0123456789ab", "ALPHA", {{"ok.txt", 2}, c.entry}, 3});
    s.data("ok");
    auto v = s.verdict();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, (FileDone{false, "", c.error}));
    EXPECT_EQ(tree(b.received()), std::vector<std::string>{"ok.txt"}) << c.error;
    EXPECT_EQ(tree(b.downloads.path()), (std::vector<std::string>{"Tarnlink/", "Tarnlink/ok.txt"}));
  }
}

TEST(TransferFailure, AnUnsafePathReachesTheSenderAsTheReceiversReason) {
  // A name this PC may hold but the receiver refuses. The receiver gives up at once and closes,
  // so the sender's writes of the following file fail; the receiver's reason still wins.
  Pair p;
  TempDir src;
  writeFile(src.path() / "aux.log", "x");
  writeFile(src.path() / "big.bin", pattern(32 * 1'048'576));
  Error e = p.send({src.path() / "aux.log", src.path() / "big.bin"});
  EXPECT_EQ(e.text(), R"(unsafe file name "aux.log": reserved device name)");
}

TEST(TransferFailure, AHeaderOverTheFrameLimitEndsInAConnectionError) {
  Pair p;
  TempDir src;
  // Entries of about 230 bytes: 20,000 of them make a header of more than 4 MiB.
  const std::string pad(200, 'n');
  fs::create_directories(src.path() / "Huge");
  for (int i = 0; i < 20000; ++i) std::ofstream(src.path() / "Huge" / (pad + std::to_string(i)));
  Error e = p.send({src.path() / "Huge"});
  ASSERT_TRUE(e.failed());
  const std::string t = e.text();
  EXPECT_TRUE(t.rfind("connection closed: ", 0) == 0 || t.find("reset") != std::string::npos ||
              t.find("pipe") != std::string::npos)
      << t;
  EXPECT_TRUE(p.b.app->transfers.transferViews().empty());
  EXPECT_EQ(newest(p.a).State, "failed");
}

TEST(TransferFailure, ATopLevelNameTheFileSystemRefusesFailsInsteadOfSearchingForever) {
  // Within the path limit of the stream but longer than a name may be on the disk.
  const std::string longName(300, 'x');
  for (bool dir : {false, true}) {
    Engine b("BETA");
    FileServer server(*b.app);
    RawSender s(server.port(), b.app->masterKey());
    if (dir)
      s.header({"0123456789ab", "ALPHA", {{longName, 0, true}, {longName + "/a.txt", 1}}, 1});
    else
      s.header({"0123456789ab", "ALPHA", {{longName, 1}}, 1});
    s.data("x");
    auto v = s.verdict();
    ASSERT_TRUE(v.has_value()) << dir;
    EXPECT_FALSE(v->OK);
    EXPECT_NE(v->Error.find(longName), std::string::npos) << v->Error;
    EXPECT_EQ(newest(b).State, "failed");
    EXPECT_EQ(tree(b.received()), std::vector<std::string>{});
  }
}

TEST(TransferFailure, AnInterruptedFileNeverAppearsUnderItsFinalName) {
  Engine b("BETA");
  FileServer server(*b.app);
  {
    RawSender s(server.port(), b.app->masterKey());
    s.header({"0123456789ab", "ALPHA", {{"movie.mkv", 8}}, 8});
    s.data("half");
    // Mid-file, as a receiver killed now would leave it: only the partial file exists.
    ASSERT_TRUE(waitUntil([&] { return peekNewest(b).Bytes == 4; }));
    EXPECT_EQ(tree(b.received()), std::vector<std::string>{"movie.mkv.tlpart"});
    s.data("done");
    ASSERT_TRUE(s.verdict().has_value());
    EXPECT_EQ(tree(b.received()), std::vector<std::string>{"movie.mkv"});
  }
  {
    RawSender s(server.port(), b.app->masterKey());
    s.header({"0123456789ac", "ALPHA", {{"cut.mkv", 8}}, 8});
    s.data("half");
    ASSERT_TRUE(waitUntil([&] { return peekNewest(b).Bytes == 4; }));
  }  // the sender vanishes
  ASSERT_TRUE(waitUntil([&] { return peekNewest(b).State == "failed"; }));
  EXPECT_EQ(newest(b).Error, "transfer interrupted: EOF");
  EXPECT_EQ(tree(b.received()), std::vector<std::string>{"movie.mkv"});
}

TEST(TransferFailure, AReceiverThatNeverAnswersGivesNoReplyFrom) {
  // Reads the whole stream, then stays silent until the sender hangs up.
  Pair p(nullptr, [](App&, proto::Session& s, net::Conn&, std::span<const std::byte>) {
    while (s.Recv()) {
    }
  });
  TempDir src;
  writeFile(src.path() / "a.txt", "abc");
  SendHooks hooks;
  hooks.verdictWait = std::chrono::milliseconds(300);
  Error e = p.send({src.path() / "a.txt"}, hooks);
  EXPECT_EQ(e.text(), "no reply from BETA");
  EXPECT_EQ(newest(p.a).Error, "no reply from BETA");
}

TEST(TransferFailure, ATopLevelFileTakenDuringTheReceptionIsNotOverwritten) {
  Engine b("BETA");
  FileServer server(*b.app);
  RawSender s(server.port(), b.app->masterKey());
  s.header({"0123456789ab", "ALPHA", {{"report.pdf", 6}}, 6});
  s.data("new");
  ASSERT_TRUE(waitUntil([&] { return peekNewest(b).Bytes == 3; }));
  writeFile(b.received() / "report.pdf", "theirs");  // another program takes the name meanwhile
  s.data("new");
  auto v = s.verdict();
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->OK);
  EXPECT_NE(v->Error.find("file exists"), std::string::npos) << v->Error;
  EXPECT_EQ(readFile(b.received() / "report.pdf"), "theirs");
  EXPECT_EQ(tree(b.received()), std::vector<std::string>{"report.pdf"});
}

TEST(Transfer, TopLevelItemsOfOneNameInOneTransferEachGetTheirOwn) {
  // Search results: two "same.txt" and two "Photos" folders from different places.
  Pair p;
  TempDir one, two;
  writeFile(one.path() / "same.txt", "first");
  writeFile(two.path() / "same.txt", "second");
  writeFile(one.path() / "Photos" / "a.jpg", "one a");
  writeFile(one.path() / "Photos" / "sub" / "b.jpg", "one b");
  writeFile(two.path() / "Photos" / "a.jpg", "two a");
  writeFile(two.path() / "Photos" / "c.jpg", "two c");
  ASSERT_TRUE(
      p.send({one.path() / "same.txt", two.path() / "same.txt", one.path() / "Photos", two.path() / "Photos"}).ok());
  const fs::path r = p.b.received();
  EXPECT_EQ(tree(r), (std::vector<std::string>{"Photos (2)/", "Photos (2)/a.jpg", "Photos (2)/c.jpg", "Photos/",
                                               "Photos/a.jpg", "Photos/sub/", "Photos/sub/b.jpg", "same (2).txt",
                                               "same.txt"}));
  const std::pair<fs::path, std::string> contents[] = {
      {r / "same.txt", "first"},          {r / "same (2).txt", "second"},     {r / "Photos" / "a.jpg", "one a"},
      {r / "Photos" / "sub" / "b.jpg", "one b"}, {r / "Photos (2)" / "a.jpg", "two a"}, {r / "Photos (2)" / "c.jpg", "two c"},
  };
  for (const auto& [path, want] : contents) EXPECT_EQ(readFile(path), want) << path;
  EXPECT_EQ(newest(p.a).State, "done");
  EXPECT_EQ(newest(p.b).State, "done");
  auto opened = openedWhenThere(*p.b.files, 1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].second, (std::vector<std::string>{(r / "Photos").string(), (r / "Photos (2)").string(),
                                                        (r / "same (2).txt").string(), (r / "same.txt").string()}));
}

TEST(TransferFailure, APathListedTwiceInsideAFolderReplacesNothing) {
  Engine b("BETA");
  FileServer server(*b.app);
  RawSender s(server.port(), b.app->masterKey());
  s.header({"0123456789ab", "ALPHA", {{"Docs", 0, true}, {"Docs/x.txt", 1}, {"Docs/x.txt", 1}}, 2});
  s.data("12");
  auto v = s.verdict();
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->OK);
  EXPECT_NE(v->Error.find("file exists"), std::string::npos) << v->Error;
  EXPECT_EQ(readFile(b.received() / "Docs" / "x.txt"), "1");
  EXPECT_EQ(tree(b.received()), (std::vector<std::string>{"Docs/", "Docs/x.txt"}));
}

TEST(TransferPartial, APartialFileOfARunningReceptionIsNeverTaken) {
  Engine b("BETA");
  FileServer server(*b.app);
  RawSender first(server.port(), b.app->masterKey());
  first.header({"0123456789ab", "ALPHA", {{"Photos", 6}}, 6});
  first.data("abc");
  ASSERT_TRUE(waitUntil([&] { return peekNewest(b).Bytes == 3; }));
  // A second reception of the same name, as a folder and as a file, while the first one writes.
  RawSender second(server.port(), b.app->masterKey());
  second.header({"0123456789ac", "ALPHA", {{"Photos", 3}, {"Photos", 0, true}}, 3});
  second.data("xyz");
  auto v = second.verdict();
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->OK) << v->Error;
  EXPECT_EQ(readFile(b.received() / "Photos.tlpart"), "abc");
  EXPECT_EQ(readFile(b.received() / "Photos (2)"), "xyz");
  first.data("def");
  ASSERT_TRUE(first.verdict().has_value());
  EXPECT_EQ(readFile(b.received() / "Photos"), "abcdef");
  EXPECT_EQ(tree(b.received()), (std::vector<std::string>{"Photos", "Photos (2)", "Photos (3)/"}));
}

TEST(TransferPartial, APartialFileNoReceptionHoldsIsReplaced) {
  // Left by a reception that ended with the program. Only a plain file is ours to replace.
  Engine b("BETA");
  FileServer server(*b.app);
  writeFile(b.received() / "movie.mkv.tlpart", pattern(4096));
  fs::create_directories(b.received() / "odd.bin.tlpart");
  RawSender s(server.port(), b.app->masterKey());
  s.header({"0123456789ab", "ALPHA", {{"movie.mkv", 4}, {"odd.bin", 2}}, 6});
  s.data("moviodd");
  auto v = s.verdict();
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->OK) << v->Error;
  EXPECT_EQ(readFile(b.received() / "movie.mkv"), "movi");
  EXPECT_EQ(readFile(b.received() / "odd (2).bin"), "od");
  EXPECT_EQ(tree(b.received()), (std::vector<std::string>{"movie.mkv", "odd (2).bin", "odd.bin.tlpart/"}));
}

TEST(TransferPartial, StalePartialFilesAreRemovedAtStart) {
  Engine b("BETA");
  const fs::path r = b.received();
  writeFile(r / "movie.mkv.tlpart", "stale");
  writeFile(r / "Photos" / "2024" / "a.jpg.tlpart", "stale");
  writeFile(r / "Photos" / "b.jpg", "kept");
  writeFile(r / "notes.txt", "kept");
  writeFile(r / ".tlpart", "kept: not a partial name");
  fs::create_directories(r / "folder.tlpart");
  TempDir elsewhere;
  writeFile(elsewhere.path() / "theirs.tlpart", "kept: behind a link");
  fs::create_directory_symlink(elsewhere.path(), r / "linked");
  fs::create_symlink(elsewhere.path() / "theirs.tlpart", r / "link.tlpart");
  writeFile(r / "held.bin.tlpart", "kept: a reception writes it");
  auto held = PartialClaim::take((r / "held.bin.tlpart").string());
  ASSERT_TRUE(held);

  installFileTransfer(*b.app);
  ASSERT_TRUE(waitUntil([&] { return !fs::exists(r / "movie.mkv.tlpart") && !fs::exists(r / "Photos" / "2024" / "a.jpg.tlpart"); }));
  b.app->tasks.stop();  // the clean-up has ended
  for (const fs::path& gone : {r / "movie.mkv.tlpart", r / "Photos" / "2024" / "a.jpg.tlpart"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  for (const fs::path& kept : {r / "Photos" / "b.jpg", r / "notes.txt", r / ".tlpart", r / "folder.tlpart", r / "linked",
                               r / "link.tlpart", elsewhere.path() / "theirs.tlpart", r / "held.bin.tlpart"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  EXPECT_TRUE(fs::is_symlink(r / "link.tlpart"));
  // Once no reception holds it, it goes too.
  held->release();
  EXPECT_EQ(removeStalePartials(*b.files, r.string()), 1);
  EXPECT_FALSE(fs::exists(r / "held.bin.tlpart"));
}

// Files where, just as a reception puts a file in place, another reception finishes a file named
// like that file's partial file.
class NeighbourFiles : public hl::HeadlessFiles {
 public:
  Error rename(const std::string& from, const std::string& to, bool replace) override {
    Error e = HeadlessFiles::rename(from, to, replace);
    if (e.ok() && !planted.exchange(true)) writeFile(from, "theirs");
    return e;
  }
  std::atomic<bool> planted{false};
};

TEST(TransferFailure, AFileListedTwiceLandsTwiceAndTakesNoPartialFileThatAppearedMeanwhile) {
  NeighbourFiles files;
  Engine b("BETA", 0, &files);
  FileServer server(*b.app);
  RawSender s(server.port(), b.app->masterKey());
  s.header({"0123456789ab", "ALPHA", {{"a.txt", 1}, {"a.txt", 1}}, 2});
  s.data("12");
  auto v = s.verdict();
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->OK) << v->Error;
  EXPECT_EQ(readFile(b.received() / "a.txt.tlpart"), "theirs");
  EXPECT_EQ(readFile(b.received() / "a.txt"), "1");
  EXPECT_EQ(readFile(b.received() / "a (2).txt"), "2");
}

// Files whose writes fail as on a full disk.
class FullDiskFiles : public hl::HeadlessFiles {
 public:
  Result<std::unique_ptr<platform::FileWriter>> createFile(const std::string& path, bool exclusive) override {
    struct Full : platform::FileWriter {
      std::unique_ptr<platform::FileWriter> inner;
      Error write(std::span<const std::byte>) override { return Error("write: No space left on device"); }
      Error close() override { return inner->close(); }
    };
    auto w = HeadlessFiles::createFile(path, exclusive);
    if (!w) return w;
    auto f = std::make_unique<Full>();
    f->inner = std::move(*w);
    return std::unique_ptr<platform::FileWriter>(std::move(f));
  }
};

TEST(Transfer, NamesUpToTheLongestTheFileSystemTakesArrive) {
  Pair p;
  TempDir src;
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each name alone is as long as a name may be on the disk or nearly so; ".tlpart" beside it
  // would not be.
  const std::string n249 = std::string(245, 'a') + ".txt", n250 = std::string(246, 'b') + ".txt",
                    n255 = std::string(251, 'c') + ".txt", wide = repeat("\u65e5", 85);  // 255 bytes
  const std::string inner = std::string(250, 'd');
  std::vector<fs::path> paths;
  for (const std::string& n : {n249, n250, n255, wide}) {
    writeFile(src.path() / n, "content of " + n.substr(0, 3));
    paths.push_back(src.path() / n);
  }
  writeFile(src.path() / "Long" / inner, pattern(1'048'577));  // two data messages
  paths.push_back(src.path() / "Long");
  ASSERT_TRUE(p.send(paths).ok());
  EXPECT_EQ(tree(p.b.received()), (std::vector<std::string>{"Long/", "Long/" + inner, n249, n250, n255, wide}));
  for (const std::string& n : {n249, n250, n255, wide}) EXPECT_EQ(readFile(p.b.received() / n), "content of " + n.substr(0, 3));
  EXPECT_EQ(readFile(p.b.received() / "Long" / inner), pattern(1'048'577));

  // Received again, the 250-byte name is still free to take a number.
  ASSERT_TRUE(p.send({src.path() / n250}).ok());
  const std::string numbered = std::string(246, 'b') + " (2).txt";
  EXPECT_EQ(readFile(p.b.received() / numbered), "content of bbb");
  EXPECT_EQ(tree(p.b.received()).size(), 7u);

  // The longest names, received again: the numbered name gives up the end of its stem (whole
  // characters only) to stay within the limit, and the extension stays.
  ASSERT_TRUE(p.send({src.path() / n255, src.path() / wide}).ok());
  ASSERT_TRUE(p.send({src.path() / n255}).ok());
  const std::string c2 = std::string(247, 'c') + " (2).txt", c3 = std::string(247, 'c') + " (3).txt";
  const std::string wide2 = repeat("\u65e5", 83) + " (2)";  // 249 + 4 bytes: a third of a character does not fit
  EXPECT_EQ(readFile(p.b.received() / c2), "content of ccc");
  EXPECT_EQ(readFile(p.b.received() / c3), "content of ccc");
  EXPECT_EQ(readFile(p.b.received() / wide2), "content of " + wide.substr(0, 3));
  EXPECT_EQ(tree(p.b.received()).size(), 10u);
}

TEST(TransferFailure, OutsideNamesReachTheLogAndTheBalloonEscaped) {
  auto linesWith = [](const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& l : recentLogs(Logger::kRecentMax))
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  };
  auto raw = [](const std::string& l) {
    return l.find_first_of("\r\n\x1b") != std::string::npos || l.find("\u202e") != std::string::npos ||
           l.find("\u0085") != std::string::npos || l.find("\u2028") != std::string::npos;
  };
  // A name the receiver refuses, but only after its first log line: a forged line, a terminal
  // escape and a right-to-left override.
  {
    Engine b("BETA");
    FileServer server(*b.app);
    RawSender s(server.port(), b.app->masterKey());
    s.header({"0123456789ab", "ALPHA", {{"evil1\r\n2026-12-31 23:59:59  Forged\x1b[2J\u202etxt.exe", 1}}, 1});
    auto v = s.verdict();
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(v->OK);
    auto lines = linesWith("evil1");
    ASSERT_EQ(lines.size(), 2u);
    const std::string shown = "evil1\\r\\n2026-12-31 23:59:59  Forged\\x1b[2J\\u202etxt.exe";
    EXPECT_TRUE(lines[0].ends_with("  Receiving " + shown + " (1 bytes) from ALPHA")) << lines[0];
    EXPECT_NE(lines[1].find("  Receiving " + shown + " from ALPHA failed: unsafe file name \"" + shown + "\""),
              std::string::npos)
        << lines[1];
    for (const std::string& l : lines) EXPECT_FALSE(raw(l)) << l;
  }
  // A name the file system takes and the path rules allow, with a next-line character and a line
  // separator: saved under its own name, written and shown escaped.
  {
    Pair p;
    TempDir src;
    const std::string name = "evil2\u0085next\u2028line.txt";
    writeFile(src.path() / name, "x");
    ASSERT_TRUE(p.send({src.path() / name}).ok());
    EXPECT_EQ(readFile(p.b.received() / name), "x");
    ASSERT_TRUE(waitUntil([&] { return !p.b.notifications().empty(); }));
    const std::string shown = "evil2\\u0085next\\u2028line.txt";
    EXPECT_EQ(p.b.notifications(), (std::vector<std::pair<std::string, std::string>>{
                                       {"Files received from ALPHA", shown + " (1 bytes) saved to Downloads\\Tarnlink"}}));
    auto lines = linesWith("evil2");
    ASSERT_GE(lines.size(), 3u);  // sending, receiving, received (and the sender's "Sent")
    for (const std::string& l : lines) EXPECT_FALSE(raw(l)) << l;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.ends_with("  Receiving " + shown + " (1 bytes) from ALPHA"); }),
              1);
  }
}

// Starts threads as usual, except the `refuseAt`-th one from now, which fails the way the system
// fails when it is out of threads.
struct RefusingStarter {
  std::atomic<int> left{0};
  ThreadStarter starter() {
    return [this](std::function<void()> fn) {
      if (left.fetch_sub(1) == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(fn));
    };
  }
};

TEST(TransferFailure, AThreadThatCannotStartFailsOnlyItsTransfer) {
  struct Case {
    bool receiver;
    int refuseAt;
    std::string error;
  } cases[] = {
      {false, 1, "could not start the reply reader: "},
      {false, 2, "could not start the file reader: "},
      {true, 1, "could not start the file writer: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Pair p;
    TempDir src;
    writeFile(src.path() / "a.txt", "abc");
    RefusingStarter s;
    (c.receiver ? p.b : p.a).app->tasks.setThreadStarter(s.starter());
    s.left = c.refuseAt;
    Error e = p.send({src.path() / "a.txt"});
    ASSERT_TRUE(e.failed());
    EXPECT_TRUE(e.text().starts_with(c.error)) << e.text();
    EXPECT_EQ(newest(p.a).State, "failed");
    EXPECT_EQ(newest(p.a).Error, e.text());
    if (c.receiver) {
      EXPECT_EQ(newest(p.b).State, "failed");
      EXPECT_EQ(newest(p.b).Error, e.text());
    }
    EXPECT_TRUE(waitUntil([&] { return tree(p.b.received()).empty(); }));
    // Both engines live on and the next send arrives. (Under its own name or as "a (2).txt": the
    // failed reception may still hold its claim on the name for a moment after its partial file
    // went.)
    ASSERT_TRUE(p.send({src.path() / "a.txt"}).ok());
    const std::vector<std::string> arrived = tree(p.b.received());
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(readFile(p.b.received() / arrived[0]), "abc");
  }
}

TEST(TransferFailure, AWriteErrorNamesTheFile) {
  FullDiskFiles files;
  Engine b("BETA", 0, &files);
  FileServer server(*b.app);
  RawSender s(server.port(), b.app->masterKey());
  s.header({"0123456789ab", "ALPHA", {{"Docs", 0, true}, {"Docs/a.txt", 3}}, 3});
  s.data("abc");
  auto v = s.verdict();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Error, "can't save Docs/a.txt: write: No space left on device");
  EXPECT_EQ(tree(b.received()), std::vector<std::string>{"Docs/"});
}

TEST(TransferFailure, ASendToALayoutPCThatIsNotConnectedLeavesTheEngineFree) {
  // The failure is shown through the engine's own notification path: the balloon of the per-user
  // program, the event feed of the service's agent. Both take the App lock.
  for (bool service : {false, true}) {
    Pair p(service ? Role::Agent : Role::User);
    TempDir src;
    writeFile(src.path() / "a.txt", "a");
    Error e;
    finishes("a send to a PC that is not connected", [&] { e = sendFiles(*p.a.app, "GAMMA", {(src.path() / "a.txt").string()}); });
    EXPECT_EQ(e.text(), "GAMMA is not connected") << service;
    const std::pair<std::string, std::string> shown{"Couldn't send files", "a.txt → GAMMA: GAMMA is not connected"};
    EXPECT_EQ(p.a.notifications(), (std::vector{shown})) << service;
    std::pair<std::string, std::string> seen;
    finishes("the App lock after the failed send", [&] {
      base::MutexLock lk(p.a.app->mu);
      if (service) {
        ASSERT_FALSE(p.a.app->feed.events.empty());
        seen = {p.a.app->feed.events.back().Title, p.a.app->feed.events.back().Text};
      } else {
        seen = p.a.app->feed.balloon;
      }
    });
    EXPECT_EQ(seen, shown) << service;
    // And the engine still sends afterwards.
    EXPECT_TRUE(p.send({src.path() / "a.txt"}).ok()) << service;
  }
}

TEST(TransferFailure, SenderSideFailuresAreRecordedAndTheProgramGoesOn) {
  Pair p;
  TempDir src;
  writeFile(src.path() / "a.txt", "a");
  struct Case {
    std::string target;
    std::vector<std::string> paths;
    std::string error;
  } cases[] = {
      {"BETA", {}, "nothing to send"},
      {"GAMMA", {(src.path() / "a.txt").string()}, "GAMMA is not connected"},
  };
  for (const Case& c : cases) {
    Error e = sendFiles(*p.a.app, c.target, c.paths);
    EXPECT_EQ(e.text(), c.error);
    EXPECT_EQ(newest(p.a).State, "failed");
    EXPECT_EQ(newest(p.a).Error, c.error);
  }
  // A peer whose key differs fails in the handshake.
  Engine other("BETA");
  {
    base::MutexLock lk(other.app->mu);
    other.app->master[0] ^= std::byte{1};
  }
  FileServer wrongKey(*other.app);
  Engine c("GAMMA", wrongKey.port());
  connectPeer(*c.app, "BETA");
  Error e = sendFiles(*c.app, "BETA", {(src.path() / "a.txt").string()});
  EXPECT_TRUE(e.failed());
  EXPECT_EQ(newest(c).State, "failed");
  // And the engine still sends afterwards.
  EXPECT_TRUE(p.send({src.path() / "a.txt"}).ok());
}

TEST(TransferService, EveryFileOperationRunsAsTheSignedInUser) {
  Pair p(Role::Agent);
  TempDir src;
  writeFile(src.path() / "Docs" / "a.txt", "abc");
  ASSERT_TRUE(p.send({src.path() / "Docs"}).ok());
  EXPECT_EQ(readFile(p.b.received() / "Docs" / "a.txt"), "abc");
  EXPECT_GT(p.b.files->opsAsUser(), 0);
  EXPECT_EQ(p.b.files->opsAsSelf(), 0);
  EXPECT_GT(p.a.files->opsAsUser(), 0);
  EXPECT_EQ(p.a.files->opsAsSelf(), 0);
  // The agent runs as the system account: no Explorer of its own on the user's desktop, but one
  // started in the signed-in user's session, showing the received folder. The receiver asks for
  // it after its reply to the sender: wait for it.
  decltype(p.b.plat.services.launches()) launches;
  waitUntil([&] { return !(launches = p.b.plat.services.launches()).empty(); }, std::chrono::seconds(10));
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_TRUE(p.b.files->opened().empty());  // checked once the receiver is past that point
  EXPECT_EQ(launches[0].application, sys::explorerPath());
  EXPECT_EQ(launches[0].commandLine,
            sys::openFolderCommandLine(sys::explorerPath(), p.b.received().string(), {(p.b.received() / "Docs").string()}));
  EXPECT_EQ(launches[0].workDir, "");
}

TEST(TransferService, NobodySignedInFailsBothEnds) {
  Pair p(Role::Agent);
  p.b.files->setSignedIn(false);
  TempDir src;
  writeFile(src.path() / "a.txt", "abc");
  Error e = p.send({src.path() / "a.txt"});
  EXPECT_EQ(e.text(), "nobody is signed in on BETA");
  EXPECT_EQ(newest(p.b).State, "failed");
  EXPECT_FALSE(fs::exists(p.b.received()));

  p.a.files->setSignedIn(false);
  EXPECT_EQ(p.send({src.path() / "a.txt"}).text(), "nobody is signed in on this PC");
}

TEST(TransferProgress, PacingFollowsTheFocusDuringARealSend) {
  TempDir src;
  writeFile(src.path() / "eight.bin", pattern(8 * 1'048'576));
  for (bool away : {false, true}) {
    Pair p;
    {
      base::MutexLock lk(p.a.app->mu);
      p.a.app->control.focus = away ? "BETA" : "";
    }
    Pacer::Clock::time_point now{std::chrono::hours(1)};
    Pacer::Clock::duration slept{};
    SendHooks hooks{[&] { return now; },
                    [&](Pacer::Clock::duration d) {
                      now += d;
                      slept += d;
                    }};
    ASSERT_TRUE(p.send({src.path() / "eight.bin"}, hooks).ok());
    EXPECT_NEAR(std::chrono::duration<double>(slept).count(), away ? 0.2 : 0.0, 0.001) << away;
  }
}

TEST(TransferProgress, BothPCsKeepTheTwentyNewest) {
  Pair p;
  TempDir src;
  writeFile(src.path() / "a.txt", "a");
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(p.send({src.path() / "a.txt"}).ok());
  for (Engine* e : {&p.a, &p.b}) {
    auto v = e->app->transfers.transferViews();
    EXPECT_EQ(v.size(), 20u);
    std::set<std::string> ids;
    for (auto& t : v) ids.insert(t.ID);
    EXPECT_EQ(ids.size(), 20u);
  }
  EXPECT_EQ(p.a.app->transfers.transferViews().front().ID, p.b.app->transfers.transferViews().front().ID);
  EXPECT_EQ(p.a.app->transfers.transferViews().back().ID, p.b.app->transfers.transferViews().back().ID);
}

}  // namespace
}  // namespace tarnlink::engine::testing
