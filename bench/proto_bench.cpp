// Figures for the secure session: master-key derivation against the bare library call, and
// Send + Recv over an in-memory pipe for a 9-byte move and for 1 MiB messages, beside the bare
// AES-256-GCM cost of the same sizes. Prints figures only.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/pipe.hpp"
#include "proto/gcrypt.hpp"
#include "proto/messages.hpp"
#include "proto/session.hpp"

using namespace tarnlink;

namespace {

// Swallows writes (for Send alone).
class NullStream : public Stream {
 public:
  Result<size_t> read(std::span<std::byte>) override { return std::unexpected(ErrEOF); }
  Error write(std::span<const std::byte>) override { return {}; }
  void close() override {}
};

proto::Key fixedKey(uint8_t v) {
  proto::Key k;
  k.fill(std::byte{v});
  return k;
}

struct Pair {
  std::unique_ptr<proto::Session> sender, receiver;
};

Pair pipePair() {
  auto [a, b] = makePipe();
  Pair p;
  p.sender = std::make_unique<proto::Session>(std::shared_ptr<PipeEnd>(std::move(a)), nullptr, fixedKey(1), fixedKey(2));
  p.receiver = std::make_unique<proto::Session>(std::shared_ptr<PipeEnd>(std::move(b)), nullptr, fixedKey(2), fixedKey(1));
  return p;
}

void BM_DeriveMaster(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(proto::DeriveMaster("K7QD-9WXM-2TRB-H4PZ"));
}
BENCHMARK(BM_DeriveMaster)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2BareLibrary(benchmark::State& st) {
  crypto::init();
  const char* key = "K7QD-9WXM-2TRB-H4PZ";
  unsigned char out[32];
  for (auto _ : st) {
    gcry_kdf_derive(key, std::strlen(key), GCRY_KDF_PBKDF2, GCRY_MD_SHA256, proto::kMasterSalt.data(),
                    proto::kMasterSalt.size(), proto::kPbkdf2Iterations, sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2BareLibrary)->Unit(benchmark::kMillisecond);

void BM_SendRecvMove(benchmark::State& st) {
  Pair p = pipePair();
  const proto::Message move = proto::buildMove(1920, -100);
  for (auto _ : st) {
    if (p.sender->Send(move).failed()) st.SkipWithError("send failed");
    auto m = p.receiver->Recv();
    if (!m) st.SkipWithError("recv failed");
    benchmark::DoNotOptimize(m);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SendRecvMove);

void BM_SealMoveBareLibrary(benchmark::State& st) {
  proto::Aead a = proto::newAEAD(fixedKey(1));
  std::byte buf[9] = {};
  std::array<std::byte, 16> tag;
  uint64_t n = 0;
  for (auto _ : st) {
    a.seal(n++, buf, tag);
    benchmark::DoNotOptimize(tag);
  }
}
BENCHMARK(BM_SealMoveBareLibrary);

void BM_SendRecv1MiB(benchmark::State& st) {
  Pair p = pipePair();
  std::vector<std::byte> msg(1 << 20, std::byte{0x42});
  for (auto _ : st) {
    if (p.sender->Send(msg).failed()) st.SkipWithError("send failed");
    auto m = p.receiver->Recv();
    if (!m) st.SkipWithError("recv failed");
    benchmark::DoNotOptimize(m);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(msg.size()));
}
BENCHMARK(BM_SendRecv1MiB)->Unit(benchmark::kMicrosecond);

void BM_Send1MiB(benchmark::State& st) {
  proto::Session s(std::make_shared<NullStream>(), nullptr, fixedKey(1), fixedKey(2));
  std::vector<std::byte> msg(1 << 20, std::byte{0x42});
  for (auto _ : st)
    if (s.Send(msg).failed()) st.SkipWithError("send failed");
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(msg.size()));
}
BENCHMARK(BM_Send1MiB)->Unit(benchmark::kMicrosecond);

// Recv alone: frames are sealed outside the timed part, 16 at a time.
void BM_Recv1MiB(benchmark::State& st) {
  auto [a, b] = makePipe();
  std::shared_ptr<PipeEnd> in = std::move(a);
  proto::Session sender(in, nullptr, fixedKey(1), fixedKey(2));
  proto::Session receiver(std::shared_ptr<PipeEnd>(std::move(b)), nullptr, fixedKey(2), fixedKey(1));
  std::vector<std::byte> msg(1 << 20, std::byte{0x42});
  int queued = 0;
  for (auto _ : st) {
    if (queued == 0) {
      st.PauseTiming();
      for (; queued < 16; ++queued) (void)sender.Send(msg);
      st.ResumeTiming();
    }
    auto m = receiver.Recv();
    if (!m) st.SkipWithError("recv failed");
    --queued;
    benchmark::DoNotOptimize(m);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(msg.size()));
}
BENCHMARK(BM_Recv1MiB)->Unit(benchmark::kMicrosecond);

void BM_Seal1MiBBareLibrary(benchmark::State& st) {
  proto::Aead a = proto::newAEAD(fixedKey(1));
  std::vector<std::byte> buf(1 << 20);
  std::array<std::byte, 16> tag;
  uint64_t n = 0;
  for (auto _ : st) {
    a.seal(n++, buf, tag);
    benchmark::DoNotOptimize(tag);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_Seal1MiBBareLibrary)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
