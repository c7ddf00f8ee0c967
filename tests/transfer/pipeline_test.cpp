// Transfers where the sender reads ahead of its writes and the receiver writes behind its reads:
// content and order exact across many files and across buffers used again, failures in the
// middle of a file, and transfers ended while data is still in flight on either side.
#include <future>

#include "harness.hpp"

namespace tarnlink::engine::testing {
namespace {

// Files whose reader of one file fails once `after` bytes of it have been read.
class FailingReadFiles : public hl::HeadlessFiles {
 public:
  std::string victim;
  size_t after = 0;
  Result<std::unique_ptr<platform::FileReader>> openRead(const std::string& path) override {
    auto r = HeadlessFiles::openRead(path);
    if (!r || path != victim) return r;
    struct Failing : platform::FileReader {
      std::unique_ptr<platform::FileReader> inner;
      size_t left = 0;
      Result<size_t> read(std::span<std::byte> buf) override {
        if (left == 0) return std::unexpected(Error("read: Input/output error"));
        auto n = inner->read(buf.first(std::min(buf.size(), left)));
        if (n) left -= *n;
        return n;
      }
    };
    auto f = std::make_unique<Failing>();
    f->inner = std::move(*r);
    f->left = after;
    return std::unique_ptr<platform::FileReader>(std::move(f));
  }
};

// Files on a disk with `room` bytes left for all files together.
class FillingDiskFiles : public hl::HeadlessFiles {
 public:
  explicit FillingDiskFiles(int64_t room) : room_(room) {}
  Result<std::unique_ptr<platform::FileWriter>> createFile(const std::string& path, bool exclusive) override {
    struct Filling : platform::FileWriter {
      std::unique_ptr<platform::FileWriter> inner;
      std::atomic<int64_t>* room = nullptr;
      Error write(std::span<const std::byte> buf) override {
        if (room->fetch_sub(int64_t(buf.size())) < int64_t(buf.size())) return Error("write: No space left on device");
        return inner->write(buf);
      }
      Error close() override { return inner->close(); }
    };
    auto w = HeadlessFiles::createFile(path, exclusive);
    if (!w) return w;
    auto f = std::make_unique<Filling>();
    f->inner = std::move(*w);
    f->room = &room_;
    return std::unique_ptr<platform::FileWriter>(std::move(f));
  }

 private:
  std::atomic<int64_t> room_;
};

// Files whose writes wait until the test opens the gate, so that received data piles up in
// flight; tells when the first write is waiting.
class GatedFiles : public hl::HeadlessFiles {
 public:
  Result<std::unique_ptr<platform::FileWriter>> createFile(const std::string& path, bool exclusive) override {
    struct Gated : platform::FileWriter {
      std::unique_ptr<platform::FileWriter> inner;
      GatedFiles* gate = nullptr;
      Error write(std::span<const std::byte> buf) override {
        gate->pass();
        return inner->write(buf);
      }
      Error close() override { return inner->close(); }
    };
    auto w = HeadlessFiles::createFile(path, exclusive);
    if (!w) return w;
    auto f = std::make_unique<Gated>();
    f->inner = std::move(*w);
    f->gate = this;
    return std::unique_ptr<platform::FileWriter>(std::move(f));
  }
  bool writerWaits() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  void pass() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Files that count the bytes read from them.
class CountingFiles : public hl::HeadlessFiles {
 public:
  std::atomic<int64_t> read{0};
  Result<std::unique_ptr<platform::FileReader>> openRead(const std::string& path) override {
    auto r = HeadlessFiles::openRead(path);
    if (!r) return r;
    struct Counting : platform::FileReader {
      std::unique_ptr<platform::FileReader> inner;
      std::atomic<int64_t>* count = nullptr;
      Result<size_t> read(std::span<std::byte> buf) override {
        auto n = inner->read(buf);
        if (n) *count += int64_t(*n);
        return n;
      }
    };
    auto f = std::make_unique<Counting>();
    f->inner = std::move(*r);
    f->count = &read;
    return std::unique_ptr<platform::FileReader>(std::move(f));
  }
};

// A one-time gate for a stand-in receiver.
struct Latch {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void open() { p.set_value(); }
};

constexpr size_t MiB = 1'048'576;

TEST(TransferPipeline, ManySmallAndAFewLargeFilesArriveExactAndInOrder) {
  // Large files span more chunks than are in flight at once, so every buffer is used again;
  // small files of every size between them each take a message of their own.
  Pair p;
  TempDir src;
  std::vector<std::pair<std::string, std::string>> files;  // path under Mixed, content
  for (int i = 0; i < 300; ++i) {
    if (i == 40) files.emplace_back("big/first.bin", pattern(9 * MiB + 3, 901));
    if (i == 250) files.emplace_back("big/second.bin", pattern(5 * MiB, 902));
    files.emplace_back("small/" + std::to_string(1000 + i) + ".dat", pattern(size_t(i * 37 % 5000), unsigned(i)));
  }
  int64_t total = 0;
  for (const auto& [path, content] : files) {
    writeFile(src.path() / "Mixed" / path, content);
    total += int64_t(content.size());
  }
  ASSERT_TRUE(p.send({src.path() / "Mixed"}).ok());
  for (const auto& [path, content] : files) {
    // Compared by length and a first difference, not printed whole.
    const std::string got = readFile(p.b.received() / "Mixed" / path);
    ASSERT_EQ(got.size(), content.size()) << path;
    EXPECT_TRUE(got == content) << path << " differs at " << std::mismatch(got.begin(), got.end(), content.begin()).first - got.begin();
  }
  EXPECT_EQ(tree(p.b.received()).size(), files.size() + 3);  // Mixed/, Mixed/big/, Mixed/small/
  for (Engine* e : {&p.a, &p.b}) {
    Transfer t = newest(*e);
    EXPECT_EQ(t.State, "done") << t.Error;
    EXPECT_EQ(t.Bytes, total);
    EXPECT_EQ(t.Total, total);
    EXPECT_EQ(t.Files, int64_t(files.size()));
  }
  {
    base::MutexLock lk(p.a.app->mu);
    EXPECT_EQ(p.a.app->usage.BytesSent, total);
  }
  // The receiver counts after its reply to the sender.
  EXPECT_TRUE(waitUntil([&] {
    base::MutexLock lk(p.b.app->mu);
    return p.b.app->usage.FilesReceived == int64_t(files.size());
  }));
}

TEST(TransferPipeline, AFailureInTheMiddleOfAFileEndsTheTransferWithItsErrorAndNoFileUnderItsName) {
  struct Case {
    const char* what;
    bool readFails;       // else the receiver's disk fills up
    std::string sender;   // the sender's error
    std::string receiver; // the receiver's error, or the start of it
  } cases[] = {
      {"unreadable", true, "Photos/big.bin changed while sending: read: Input/output error", "transfer interrupted: "},
      {"disk full", false, "can't save Photos/big.bin: write: No space left on device",
       "can't save Photos/big.bin: write: No space left on device"},
  };
  for (const Case& c : cases) {
    TempDir src;
    writeFile(src.path() / "Photos" / "a.jpg", pattern(3000, 5));
    writeFile(src.path() / "Photos" / "big.bin", pattern(10 * MiB, 6));
    writeFile(src.path() / "Photos" / "z.jpg", pattern(3000, 7));
    FailingReadFiles reading;
    reading.victim = (src.path() / "Photos" / "big.bin").string();
    reading.after = 6 * MiB + 100;
    FillingDiskFiles disk(3000 + 6 * MiB + 100);
    // The receiver first, as Pair builds it, on the files of the case.
    Engine b("BETA", 0, c.readFails ? nullptr : &disk);
    FileServer server(*b.app);
    Engine a("ALPHA", server.port(), c.readFails ? &reading : nullptr);
    connectPeer(*a.app, "BETA");

    Error e = sendFiles(*a.app, "BETA", {(src.path() / "Photos").string()});
    EXPECT_EQ(e.text(), c.sender) << c.what;
    EXPECT_EQ(newest(a).State, "failed") << c.what;
    ASSERT_TRUE(waitUntil([&] { return peekNewest(b).State == "failed"; })) << c.what;
    EXPECT_EQ(newest(b).Error.rfind(c.receiver, 0), 0u) << c.what << ": " << newest(b).Error;
    // The file before it stays; nothing of the broken one, under its name or as a partial file,
    // and nothing of the one after it.
    EXPECT_EQ(tree(b.received()), (std::vector<std::string>{"Photos/", "Photos/a.jpg"})) << c.what;
    EXPECT_EQ(readFile(b.received() / "Photos" / "a.jpg"), pattern(3000, 5)) << c.what;
  }
}

// Runs `fn` when the scope ends, also after a failed assertion: a gate left shut would hang the
// threads that the destructors join.
struct AtExit {
  std::function<void()> fn;
  ~AtExit() { fn(); }
};

TEST(TransferPipeline, AReceptionEndedWhileDataIsInFlightLeavesNothingHalfWritten) {
  // The receiver's writes are held back, so received messages pile up in its buffers; then its
  // connection closes (as when its engine quits), and only afterwards do the writes go on.
  GatedFiles gated;
  Engine b("BETA", 0, &gated);
  std::atomic<net::Conn*> receiving{nullptr};
  FileServer server(*b.app, [&](App& app, proto::Session& s, net::Conn& c, std::span<const std::byte> first) {
    receiving = &c;
    receiveFiles(app, s, c, first);
  });
  Engine a("ALPHA", server.port());
  connectPeer(*a.app, "BETA");
  TempDir src;
  writeFile(src.path() / "movie.mkv", pattern(32 * MiB, 8));
  std::future<Error> sent;
  AtExit opened{[&] { gated.open(); }};
  sent = std::async(std::launch::async, [&] { return sendFiles(*a.app, "BETA", {(src.path() / "movie.mkv").string()}); });

  ASSERT_TRUE(gated.writerWaits());
  ASSERT_TRUE(waitUntil([&] { return receiving.load() != nullptr; }));
  receiving.load()->close();
  gated.open();
  Error e;
  finishes("a send to a receiver that went away", [&] { e = sent.get(); });
  EXPECT_TRUE(e.failed());
  EXPECT_EQ(newest(a).State, "failed");
  ASSERT_TRUE(waitUntil([&] { return peekNewest(b).State == "failed"; }));
  EXPECT_EQ(newest(b).Error.rfind("transfer interrupted: ", 0), 0u) << newest(b).Error;
  EXPECT_LT(newest(b).Bytes, 32 * int64_t(MiB));
  EXPECT_EQ(tree(b.received()), std::vector<std::string>{});
}

TEST(TransferPipeline, ASendEndedWhileFramesAreInFlightEndsAtOnceAsFailed) {
  // The receiver takes the header and then reads nothing more, so the sender's write stalls with
  // every frame of its ring read and sealed; then the sending engine quits.
  Latch release;
  Engine b("BETA");
  FileServer server(*b.app, [&](App&, proto::Session&, net::Conn&, std::span<const std::byte>) { release.f.wait(); });
  CountingFiles counting;
  Engine a("ALPHA", server.port(), &counting);
  connectPeer(*a.app, "BETA");
  TempDir src;
  writeFile(src.path() / "movie.mkv", pattern(64 * MiB, 9));
  std::future<Error> sent;
  AtExit released{[&] {
    if (sent.valid()) a.app->raiseQuit();
    release.open();
  }};
  sent = std::async(std::launch::async, [&] { return sendFiles(*a.app, "BETA", {(src.path() / "movie.mkv").string()}); });

  ASSERT_TRUE(waitUntil([&] { return counting.read.load() >= int64_t(4 * MiB); }));
  a.app->raiseQuit();
  Error e;
  finishes("a stalled send when the engine quits", [&] { e = sent.get(); });
  EXPECT_TRUE(e.failed());
  Transfer t = newest(a);
  EXPECT_EQ(t.State, "failed");
  EXPECT_EQ(t.Error, e.text());
  EXPECT_LT(t.Bytes, 64 * int64_t(MiB));
  ASSERT_EQ(a.notifications().size(), 1u);
  EXPECT_EQ(a.notifications()[0].first, "Couldn't send files");
}

}  // namespace
}  // namespace tarnlink::engine::testing
