// A read buffer in front of a Stream, with peek: the acceptor looks at the first bytes of a
// connection to decide what speaks on it, then hands this same object on (to the secure session or
// the HTTP server), so that no byte read ahead is lost. Writes and close go straight through.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "base/stream.hpp"

namespace tarnlink {

class BufferedStream final : public Stream {
 public:
  explicit BufferedStream(std::shared_ptr<Stream> inner, size_t capacity = 4096);

  // Returns the next n bytes without consuming them, reading more from the stream as needed
  // (n at most the capacity). ErrEOF / ErrUnexpectedEOF as for readFull when the stream ends first.
  Result<std::span<const std::byte>> peek(size_t n);
  // Drops n bytes (n at most buffered()).
  void discard(size_t n);
  // Bytes already read from the stream and not yet consumed.
  size_t buffered() const { return end_ - start_; }

  // Serves buffered bytes first; a large read on an empty buffer goes straight to the stream.
  Result<size_t> read(std::span<std::byte> buf) override;
  Error write(std::span<const std::byte> buf) override;
  Result<size_t> tryWrite(std::span<const std::byte> buf) override;
  void close() override;

  Stream& inner() { return *inner_; }

 private:
  std::shared_ptr<Stream> inner_;
  std::vector<std::byte> buf_;
  size_t start_ = 0, end_ = 0;
};

}  // namespace tarnlink
