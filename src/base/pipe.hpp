// An in-memory, connected pair of byte streams for tests and benchmarks: what one end writes the
// other end reads, in order. Each direction buffers without limit, so one thread can write a whole
// frame and then read it back on the other end.
//
// Options walk the error paths of code built on Stream: deliver at most one byte per read (every
// short-read path), or fail the Nth read/write operation on an end.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "base/stream.hpp"

namespace tarnlink {

struct PipeOptions {
  // Each read returns at most one byte.
  bool oneByteReads = false;
  // When > 0, the Nth operation (reads and writes counted together, from 1) on this end fails
  // with `failError` instead of doing anything; later operations work again.
  int failAt = 0;
  Error failError = ErrClosed;
};

class PipeEnd final : public Stream {
 public:
  struct Shared;
  PipeEnd(std::shared_ptr<Shared> shared, int side, PipeOptions opts);
  ~PipeEnd() override;

  // Blocks until data arrives; ErrEOF once the other end closed and all its bytes were read;
  // ErrClosed after close() on this end.
  Result<size_t> read(std::span<std::byte> buf) override;
  // Never blocks; ErrClosed once either end is closed.
  Error write(std::span<const std::byte> buf) override;
  // The same as write (which never blocks): all of buf, or ErrClosed.
  Result<size_t> tryWrite(std::span<const std::byte> buf) override;
  // Closes both directions as seen from this end; wakes a reader blocked on either end.
  void close() override;

  // Bytes written to this end that the other end has not read yet.
  size_t pending() const;

 private:
  Error countOp();
  std::shared_ptr<Shared> shared_;
  int side_;
  PipeOptions opts_;
  int ops_ = 0;
};

// Makes a connected pair; `a` and `b` options apply to the respective end.
std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> makePipe(PipeOptions a = {}, PipeOptions b = {});

}  // namespace tarnlink
