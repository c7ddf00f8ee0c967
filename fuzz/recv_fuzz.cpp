// Frames read from an arbitrary byte stream: the acceptor's magic check, handshake and Recv loop
// must end with an error value on any input, never read out of bounds or size from the header
// beyond the limit. The keys are the fixed ones of the test vectors, so seeds made of valid frames
// reach the code after a successful open.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>

#include "base/bufstream.hpp"
#include "proto/frame_vectors.hpp"
#include "proto/session.hpp"

using namespace tarnlink;

namespace {

// Serves the fuzz input, in reads of varying size; writes are dropped.
class InputStream : public Stream {
 public:
  InputStream(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    if (pos_ == n_) return std::unexpected(ErrEOF);
    size_t k = std::min({buf.size(), n_ - pos_, size_t(1) + (pos_ * 7) % 13});
    std::memcpy(buf.data(), d_ + pos_, k);
    pos_ += k;
    return k;
  }
  Error write(std::span<const std::byte>) override { return {}; }
  void close() override {}

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0;
};

void serverRandom(std::span<std::byte> out) { std::memcpy(out.data(), kVecServerRandom, out.size()); }

proto::Key key(const unsigned char (&k)[32]) {
  proto::Key out;
  std::memcpy(out.data(), k, 32);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const proto::Key master = key(kVecMaster);  // derived once, not per input
  static const proto::Key c2s = key(kVecC2S), s2c = key(kVecS2C);
  if (size == 0) return 0;
  const bool asAcceptor = data[0] & 1;
  auto in = std::make_shared<InputStream>(data + 1, size - 1);
  std::unique_ptr<proto::Session> s;
  if (asAcceptor) {
    auto reader = std::make_shared<BufferedStream>(in);
    auto magic = reader->peek(4);
    if (!magic || std::memcmp(magic->data(), proto::kMagic.data(), 4) != 0) return 0;
    reader->discard(4);
    auto hs = proto::ServerHandshake(in, reader, master, &serverRandom);
    if (!hs) return 0;
    s = std::move(*hs);
  } else {
    s = std::make_unique<proto::Session>(in, nullptr, s2c, c2s);
  }
  for (;;) {
    auto m = s->Recv();
    if (!m) break;
    if (m->size() > proto::kMaxMessage) __builtin_trap();
  }
  return 0;
}
