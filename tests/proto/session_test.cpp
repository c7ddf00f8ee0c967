// The secure session over in-memory pipes: handshake, frames, key mismatch, the frame limits and
// the error paths; and the wire bytes checked against frames computed independently in Python.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/bufstream.hpp"
#include "base/pipe.hpp"
#include "proto/frame_vectors.hpp"
#include "proto/session.hpp"

namespace tarnlink::proto {
namespace {

using Bytes = std::vector<std::byte>;

template <size_t N>
Bytes bytes(const unsigned char (&a)[N]) {
  return Bytes(reinterpret_cast<const std::byte*>(a), reinterpret_cast<const std::byte*>(a) + N);
}
template <size_t N>
std::array<std::byte, N> arr(const unsigned char (&a)[N]) {
  std::array<std::byte, N> out;
  std::memcpy(out.data(), a, N);
  return out;
}
Bytes text(std::string_view s) {
  auto b = std::as_bytes(std::span(s));
  return Bytes(b.begin(), b.end());
}
Bytes toBytes(std::span<const std::byte> s) { return Bytes(s.begin(), s.end()); }

// Records every write; reads end at once.
class CaptureStream : public Stream {
 public:
  Result<size_t> read(std::span<std::byte>) override { return std::unexpected(ErrEOF); }
  Error write(std::span<const std::byte> buf) override {
    data.insert(data.end(), buf.begin(), buf.end());
    ++writes;
    return {};
  }
  void close() override {}
  Bytes data;
  int writes = 0;
};

void clientRandom(std::span<std::byte> out) { std::memcpy(out.data(), kVecClientRandom, out.size()); }
void serverRandom(std::span<std::byte> out) { std::memcpy(out.data(), kVecServerRandom, out.size()); }

const Key& keyA() {
  static const Key k = DeriveMaster("AAAA-BBBB-CCCC-DDDD");
  return k;
}
const Key& keyB() {
  static const Key k = DeriveMaster("AAAA-BBBB-CCCC-DDDE");
  return k;
}

// Reads the magic through a buffered reader, as the acceptor does, then shakes hands.
Result<std::unique_ptr<Session>> accept(std::shared_ptr<Stream> conn, const Key& master,
                                        RandomSource random = &platform::randomBytes) {
  auto reader = std::make_shared<BufferedStream>(conn);
  auto magic = reader->peek(4);
  if (!magic) return std::unexpected(magic.error());
  if (!std::equal(magic->begin(), magic->end(), kMagic.begin())) return fail("no magic");
  reader->discard(4);
  return ServerHandshake(conn, reader, master, random);
}

struct Connected {
  std::shared_ptr<PipeEnd> clientEnd, serverEnd;
  std::unique_ptr<Session> client, server;
};

Connected connect(const Key& clientKey, const Key& serverKey, PipeOptions a = {}, PipeOptions b = {}) {
  auto [x, y] = makePipe(a, b);
  Connected c{std::move(x), std::move(y), nullptr, nullptr};
  auto fut = std::async(std::launch::async, [&] { return ClientHandshake(c.clientEnd, clientKey); });
  auto srv = accept(c.serverEnd, serverKey);
  if (!srv) c.serverEnd->close();  // lets the dialler's handshake end too
  auto cli = fut.get();
  EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().text());
  EXPECT_TRUE(srv.has_value()) << (srv ? "" : srv.error().text());
  if (cli) c.client = std::move(*cli);
  if (srv) c.server = std::move(*srv);
  return c;
}

TEST(SessionWire, KeysAndFramesMatchIndependentComputation) {
  EXPECT_EQ(toBytes(DeriveMaster(kVecSecurityKey)), bytes(kVecMaster));
  const Key master = arr(kVecMaster);
  const Random cr = arr(kVecClientRandom), sr = arr(kVecServerRandom);
  EXPECT_EQ(toBytes(dirKey(master, "c2s", cr, sr)), bytes(kVecC2S));
  EXPECT_EQ(toBytes(dirKey(master, "s2c", cr, sr)), bytes(kVecS2C));

  auto capture = std::make_shared<CaptureStream>();
  Session s(capture, nullptr, arr(kVecC2S), arr(kVecS2C));
  ASSERT_TRUE(s.Send(bytes(kVecMove)).ok());
  ASSERT_TRUE(s.Send(Bytes{}).ok());
  EXPECT_EQ(capture->data, bytes(kVecFramesC2S));
  EXPECT_EQ(capture->writes, 2) << "each frame goes out in exactly one write";
  EXPECT_EQ(s.sendCounter(), 2u);
}

// The dialler's opening and its first frames arrive in one segment: the acceptor's buffered reader
// holds all of it after matching the magic, and the session must read on from that same reader.
TEST(SessionWire, OpeningAndFirstFramesInOneSegment) {
  auto [a, b] = makePipe();
  std::shared_ptr<PipeEnd> dialler = std::move(a), acceptor = std::move(b);
  Bytes segment(kMagic.begin(), kMagic.end());
  segment.push_back(kProtocolVersion);
  Bytes rest = bytes(kVecClientRandom), frames = bytes(kVecFramesC2S);
  segment.insert(segment.end(), rest.begin(), rest.end());
  segment.insert(segment.end(), frames.begin(), frames.end());
  ASSERT_TRUE(dialler->write(segment).ok());

  auto srv = accept(acceptor, arr(kVecMaster), &serverRandom);
  ASSERT_TRUE(srv) << srv.error().text();
  auto m1 = (*srv)->Recv();
  ASSERT_TRUE(m1) << m1.error().text();
  EXPECT_EQ(toBytes(*m1), bytes(kVecMove));
  auto m2 = (*srv)->Recv();
  ASSERT_TRUE(m2) << m2.error().text();
  EXPECT_TRUE(m2->empty());

  // What the acceptor wrote back: its random, then its frame 0 with the "s2c" key.
  ASSERT_TRUE((*srv)->Send(Bytes{std::byte{10}}).ok());
  Bytes want = bytes(kVecServerRandom), f = bytes(kVecFramesS2C);
  want.insert(want.end(), f.begin(), f.end());
  Bytes got(want.size());
  ASSERT_TRUE(readFull(*dialler, got).ok());
  EXPECT_EQ(got, want);
  EXPECT_EQ(acceptor->pending(), 0u);
}

TEST(SessionWire, DiallerSendsOneOpeningOfMagicVersionAndRandom) {
  auto [a, b] = makePipe();
  std::shared_ptr<PipeEnd> dialler = std::move(a);
  std::shared_ptr<PipeEnd> acceptor = std::move(b);
  auto fut = std::async(std::launch::async, [&] { return ClientHandshake(dialler, keyA(), &clientRandom); });
  Bytes opening(kOpeningSize);
  ASSERT_TRUE(readFull(*acceptor, opening).ok());
  EXPECT_EQ(Bytes(opening.begin(), opening.begin() + 5), (Bytes{std::byte{'T'}, std::byte{'N'}, std::byte{'L'},
                                                                std::byte{'K'}, std::byte{1}}));
  EXPECT_EQ(Bytes(opening.begin() + 5, opening.end()), bytes(kVecClientRandom));
  ASSERT_TRUE(acceptor->write(bytes(kVecServerRandom)).ok());
  auto cli = fut.get();
  ASSERT_TRUE(cli) << cli.error().text();
}

// A stream that takes nothing without waiting (CaptureStream keeps the default tryWrite): the
// frame trySend sealed waits in the session and goes out first, whole, whichever way comes next.
TEST(SessionWire, AFrameTheStreamDidNotTakeGoesOutFirst) {
  auto capture = std::make_shared<CaptureStream>();
  Session s(capture, nullptr, arr(kVecC2S), arr(kVecS2C));
  auto r = s.trySend(bytes(kVecMove));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, Session::Tried::Pending);
  EXPECT_TRUE(s.pending());
  auto busy = s.trySend(Bytes{});
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, Session::Tried::Busy) << "a later frame must not be sealed while an earlier one waits";
  EXPECT_EQ(s.sendCounter(), 1u);
  EXPECT_EQ(capture->writes, 0);
  ASSERT_TRUE(s.flush().ok());
  EXPECT_FALSE(s.pending());
  const std::vector<Bytes> rest = {Bytes{}};
  ASSERT_TRUE(s.SendBatch(rest).ok());
  EXPECT_EQ(capture->data, bytes(kVecFramesC2S));

  // A blocking send after a waiting frame writes both, in order, in one write.
  auto capture2 = std::make_shared<CaptureStream>();
  Session s2(capture2, nullptr, arr(kVecC2S), arr(kVecS2C));
  ASSERT_TRUE(s2.trySend(bytes(kVecMove)));
  ASSERT_TRUE(s2.Send(Bytes{}).ok());
  EXPECT_EQ(capture2->data, bytes(kVecFramesC2S));
  EXPECT_EQ(capture2->writes, 1);
}

// Counts the reads that reach the stream underneath.
class CountingStream : public Stream {
 public:
  explicit CountingStream(std::shared_ptr<Stream> inner) : inner_(std::move(inner)) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    ++reads;
    return inner_->read(buf);
  }
  Error write(std::span<const std::byte> buf) override { return inner_->write(buf); }
  void close() override { inner_->close(); }
  int reads = 0;

 private:
  std::shared_ptr<Stream> inner_;
};

// Once the other side has proven the key, frames that arrived together are served by one read;
// frameBuffered tells the reader whether the next Recv needs the stream at all. A frame larger
// than the read-ahead still arrives whole.
TEST(Session, FramesThatArriveTogetherAreServedByOneRead) {
  auto [x, y] = makePipe();
  std::shared_ptr<PipeEnd> xe = std::move(x), ye = std::move(y);
  auto counted = std::make_shared<CountingStream>(ye);
  Session sender(xe, nullptr, keyA(), keyB());
  Session receiver(counted, nullptr, keyB(), keyA());
  ASSERT_TRUE(sender.Send(text("hello")).ok());
  auto first = receiver.Recv();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(receiver.frameBuffered());

  const std::vector<Bytes> batch = {text("one"), Bytes{}, text("three")};
  ASSERT_TRUE(sender.SendBatch(batch).ok());
  const int before = counted->reads;
  for (size_t i = 0; i < batch.size(); ++i) {
    auto m = receiver.Recv();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(toBytes(*m), batch[i]);
    EXPECT_EQ(receiver.frameBuffered(), i + 1 < batch.size()) << i;
  }
  EXPECT_EQ(counted->reads, before + 1);

  const Bytes big(200'000, std::byte{0x33});
  const std::vector<Bytes> tail = {big, text("after")};
  ASSERT_TRUE(sender.SendBatch(tail).ok());
  for (const auto& want : tail) {
    auto m = receiver.Recv();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(toBytes(*m), want);
  }
  EXPECT_EQ(receiver.recvCounter(), 6u);
}

TEST(Session, ExchangesFramesBothWaysOverOneByteReads) {
  PipeOptions slow{.oneByteReads = true};
  auto c = connect(keyA(), keyA(), slow, slow);
  ASSERT_TRUE(c.client && c.server);
  const std::vector<Bytes> msgs = {text("hello"), Bytes{}, Bytes(70000, std::byte{0x5a}), text("x")};
  for (const auto& m : msgs) {
    ASSERT_TRUE(c.client->Send(m).ok());
    ASSERT_TRUE(c.server->Send(m).ok());
  }
  for (const auto& m : msgs) {
    auto s = c.server->Recv();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(toBytes(*s), m);
    auto r = c.client->Recv();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(toBytes(*r), m);
  }
  EXPECT_EQ(c.client->recvCounter(), msgs.size());
  EXPECT_EQ(c.server->sendCounter(), msgs.size());
}

TEST(Session, DifferentKeysGiveKeyMismatchOnBothSides) {
  auto c = connect(keyA(), keyB());
  ASSERT_TRUE(c.client && c.server);
  ASSERT_TRUE(c.client->Send(text("hello")).ok());
  ASSERT_TRUE(c.server->Send(text("hello")).ok());
  for (Session* s : {c.client.get(), c.server.get()}) {
    auto r = s->Recv();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrKeyMismatch));
    EXPECT_EQ(r.error().text(), "security key mismatch");
    EXPECT_EQ(s->recvCounter(), 0u);
  }
}

// A byte flipped in the first frame looks like a wrong key; in a later one it is tampering.
TEST(Session, FlippedByteIsKeyMismatchOnlyInTheFirstFrame) {
  struct Case {
    int frame;  // 1-based index of the frame whose ciphertext is changed
    size_t offset;
    bool mismatch;
  } cases[] = {{1, 4, true}, {1, 12, true}, {10, 4, false}, {10, 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "frame " << c.frame << " offset " << c.offset);
    const Key k1 = keyA(), k2 = keyB();
    auto capture = std::make_shared<CaptureStream>();
    Session sender(capture, nullptr, k1, k2);
    std::vector<size_t> starts;
    for (int i = 0; i < 10; ++i) {
      starts.push_back(capture->data.size());
      ASSERT_TRUE(sender.Send(text("message number " + std::to_string(i))).ok());
    }
    capture->data[starts[c.frame - 1] + c.offset] ^= std::byte{0x01};

    auto [a, b] = makePipe();
    ASSERT_TRUE(a->write(capture->data).ok());
    Session receiver(std::move(b), nullptr, k2, k1);
    for (int i = 1; i < c.frame; ++i) ASSERT_TRUE(receiver.Recv());
    auto r = receiver.Recv();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().is(ErrKeyMismatch), c.mismatch);
    EXPECT_EQ(r.error().text(), c.mismatch ? "security key mismatch" : "frame authentication failed");
  }
}

TEST(Session, FrameLengthLimits) {
  const Key k1 = keyA(), k2 = keyB();
  // Refused: nothing after the header is read.
  for (uint32_t L : {0u, 15u, 4'194'305u, 0xFFFFFFFFu}) {
    auto [a, b] = makePipe();
    std::byte hdr[4] = {std::byte(L >> 24), std::byte(L >> 16), std::byte(L >> 8), std::byte(L)};
    ASSERT_TRUE(a->write(hdr).ok());
    ASSERT_TRUE(a->write(Bytes(100)).ok());
    Session receiver(std::shared_ptr<PipeEnd>(std::move(b)), nullptr, k2, k1);
    auto r = receiver.Recv();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bad frame length " + std::to_string(L));
    EXPECT_EQ(a->pending(), 100u) << L;
  }
  // Accepted: the empty message (L = 16) and the largest one (L = 4,194,304).
  for (size_t n : {size_t{0}, kMaxMessage}) {
    auto [a, b] = makePipe();
    Session sender(std::shared_ptr<PipeEnd>(std::move(a)), nullptr, k1, k2);
    Session receiver(std::shared_ptr<PipeEnd>(std::move(b)), nullptr, k2, k1);
    Bytes m(n, std::byte{7});
    ASSERT_TRUE(sender.Send(m).ok());
    auto r = receiver.Recv();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), n);
    EXPECT_EQ(toBytes(*r), m);
  }
}

// Before the other side has proven the key its first frame is small, or borrows from a shared
// budget; a refused one is not read. Once a frame authenticated the general limit applies.
TEST(Session, FirstFrameLimitAndBudget) {
  const Key k1 = keyA(), k2 = keyB();
  constexpr uint32_t kLimit = 1024;
  struct Case {
    const char* what;
    size_t first;       // message size of the first frame
    size_t budget;      // 0: no budget
    bool sameKey;
    std::string error;  // "" = accepted
  } cases[] = {
      {"at the limit", kLimit - kTagSize, 0, true, ""},
      {"one over, no budget", kLimit - kTagSize + 1, 0, true, "first frame too large (1025 bytes)"},
      {"over, lent by the budget", 64 * 1024, 128 * 1024, true, ""},
      {"over the budget", 256 * 1024, 128 * 1024, true, "first frame too large (262160 bytes)"},
      {"lent, wrong key", 64 * 1024, 128 * 1024, false, ErrKeyMismatch.text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [a, b] = makePipe();
    auto* raw = a.get();
    Session sender(std::shared_ptr<PipeEnd>(std::move(a)), nullptr, c.sameKey ? k1 : k2, k2);
    Session receiver(std::shared_ptr<PipeEnd>(std::move(b)), nullptr, k2, k1);
    auto budget = c.budget ? std::make_shared<FrameBudget>(c.budget) : nullptr;
    receiver.limitFirstFrame(kLimit, budget);
    Bytes m(c.first, std::byte{1});
    ASSERT_TRUE(sender.Send(m).ok());
    auto r = receiver.Recv();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->size(), c.first);
      // Later frames may be as large as any frame.
      Bytes big(kMaxMessage, std::byte{2});
      ASSERT_TRUE(sender.Send(big).ok());
      auto r2 = receiver.Recv();
      ASSERT_TRUE(r2) << r2.error().text();
      EXPECT_EQ(r2->size(), big.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      if (c.error != ErrKeyMismatch.text()) {
        EXPECT_EQ(raw->pending(), c.first + kTagSize);  // the body stays unread
      }
    }
    if (budget) {
      EXPECT_EQ(budget->left(), c.budget);  // every loan comes back
    }
  }
}

TEST(Session, StreamEndIsReportedAsTheReaderSaysIt) {
  const Key k1 = keyA(), k2 = keyB();
  auto capture = std::make_shared<CaptureStream>();
  Session sender(capture, nullptr, k1, k2);
  ASSERT_TRUE(sender.Send(text("complete")).ok());
  const size_t full = capture->data.size();
  ASSERT_TRUE(sender.Send(text("cut short")).ok());
  struct Case {
    size_t keep;  // bytes of the stream delivered before it ends
    const Error* want;
  } cases[] = {{full, &ErrEOF}, {full + 2, &ErrUnexpectedEOF}, {full + 4, &ErrUnexpectedEOF},
               {full + 10, &ErrUnexpectedEOF}};
  for (const auto& c : cases) {
    auto [a, b] = makePipe();
    ASSERT_TRUE(a->write(std::span(capture->data).first(c.keep)).ok());
    a->close();
    Session receiver(std::shared_ptr<PipeEnd>(std::move(b)), nullptr, k2, k1);
    ASSERT_TRUE(receiver.Recv());
    auto r = receiver.Recv();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.want)) << c.keep << ": " << r.error().text();
  }
}

TEST(Session, ReadAndWriteErrorsPassUnchanged) {
  auto c = connect(keyA(), keyA(), {}, PipeOptions{.failAt = 3, .failError = ErrTimeout});
  ASSERT_TRUE(c.client && c.server);
  // The acceptor's end: operation 1 read the opening, 2 wrote the reply, 3 is the next read.
  auto r = c.server->Recv();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTimeout));

  c.client->Close();
  EXPECT_TRUE(c.client->Send(text("late")).is(ErrClosed));
  EXPECT_EQ(c.client->sendCounter(), 1u) << "a failed write still uses up its counter";
}

TEST(Session, HandshakeFailures) {
  {  // version 2: refused, nothing written back
    auto [a, b] = makePipe();
    std::shared_ptr<PipeEnd> acceptor = std::move(b);
    Bytes opening(kMagic.begin(), kMagic.end());
    opening.push_back(std::byte{2});
    opening.resize(kOpeningSize, std::byte{0x11});
    ASSERT_TRUE(a->write(opening).ok());
    auto srv = accept(acceptor, keyA());
    ASSERT_FALSE(srv);
    EXPECT_EQ(srv.error().text(), "unsupported protocol version 2");
    EXPECT_EQ(a->pending(), 0u) << "the whole opening was read";
    EXPECT_EQ(acceptor->pending(), 0u) << "the acceptor wrote nothing back";
  }
  {  // the dialler stops inside its opening
    auto [a, b] = makePipe();
    Bytes part(kMagic.begin(), kMagic.end());
    part.resize(20, std::byte{1});
    ASSERT_TRUE(a->write(part).ok());
    a->close();
    auto srv = accept(std::shared_ptr<PipeEnd>(std::move(b)), keyA());
    ASSERT_FALSE(srv);
    EXPECT_TRUE(srv.error().is(ErrUnexpectedEOF)) << srv.error().text();
  }
  {  // the acceptor closes without answering
    auto [a, b] = makePipe();
    b->close();
    auto cli = ClientHandshake(std::shared_ptr<PipeEnd>(std::move(a)), keyA());
    ASSERT_FALSE(cli);
  }
}

TEST(Session, ConcurrentSendsKeepFramesWholeAndInOrder) {
  auto c = connect(keyA(), keyA());
  ASSERT_TRUE(c.client && c.server);
  constexpr int kThreads = 4, kEach = 400;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Lengths vary so that interleaved writes would show as garbage frames.
        std::string m = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(size_t(i % 97), 'p');
        ASSERT_TRUE(c.client->Send(m).ok());
      }
    });
  std::map<int, int> next;
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto r = c.server->Recv();
    ASSERT_TRUE(r) << r.error().text();
    std::string m(reinterpret_cast<const char*>(r->data()), r->size());
    int t = std::stoi(m.substr(0, m.find(':')));
    int i = std::stoi(m.substr(m.find(':') + 1));
    EXPECT_EQ(i, next[t]++) << "frames of one sender arrive in its order";
  }
  for (auto& th : senders) th.join();
}

TEST(Session, FramesSealedInPlaceAndBuffersTakenFromRecv) {
  // The file stream's way: frames laid out and sealed by the caller between ordinary sends, and a
  // reader that takes every message's buffer with it. Every message kept must stay whole while
  // the session reads on, and the counters must stay in step on both sides.
  auto c = connect(keyA(), keyA());
  ASSERT_TRUE(c.client && c.server);
  const std::vector<Bytes> msgs = {text("header"),          Bytes(1'048'577, std::byte{0x21}), Bytes{},
                                   Bytes(70000, std::byte{0x42}), text("end"),              Bytes(3, std::byte{7})};
  auto sent = std::async(std::launch::async, [&]() -> Error {
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (i % 2 == 0) {
        if (Error e = c.client->Send(msgs[i]); e.failed()) return e;
        continue;
      }
      Bytes frame(Session::kFrameOverhead + msgs[i].size());
      std::copy(msgs[i].begin(), msgs[i].end(), frame.begin() + 4);
      if (Error e = c.client->sealFrame(frame); e.failed()) return e;
      if (Error e = c.client->conn().write(frame); e.failed()) return e;
    }
    return {};
  });
  std::vector<Bytes> taken(msgs.size());
  std::vector<std::span<const std::byte>> kept;
  for (size_t i = 0; i < msgs.size(); ++i) {
    auto r = c.server->Recv();
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    c.server->swapRecvBuffer(taken[i]);
    kept.push_back(*r);
  }
  EXPECT_TRUE(sent.get().ok());
  for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(toBytes(kept[i]), msgs[i]) << i;
  EXPECT_EQ(c.client->sendCounter(), msgs.size());
  EXPECT_EQ(c.server->recvCounter(), msgs.size());

  Bytes tooSmall(Session::kFrameOverhead - 1);
  EXPECT_TRUE(c.client->sealFrame(tooSmall).failed());
  EXPECT_EQ(c.client->sendCounter(), msgs.size());
}

TEST(Session, CloseWakesABlockedRecv) {
  auto c = connect(keyA(), keyA());
  ASSERT_TRUE(c.client && c.server);
  auto pending = std::async(std::launch::async, [&] { return c.server->Recv(); });
  c.server->Close();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = pending.get();
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace tarnlink::proto
