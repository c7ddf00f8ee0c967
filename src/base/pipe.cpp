#include "base/pipe.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/thread_annotations.hpp"

namespace tarnlink {

namespace {

// One direction of the pipe. Consumed bytes are dropped lazily: once everything has been read the
// buffer is rewound, so a steady exchange of frames reuses the same storage without allocating.
struct Lane {
  std::vector<std::byte> data;
  size_t head = 0;
  bool writerClosed = false;  // the writing end closed: EOF after the data
  bool readerClosed = false;  // the reading end closed: writes fail

  size_t size() const { return data.size() - head; }
};

}  // namespace

struct PipeEnd::Shared {
  base::Mutex mu;
  base::CondVar cv;
  Lane lanes[2] GUARDED_BY(mu);  // lanes[i] carries bytes written by side i
};

PipeEnd::PipeEnd(std::shared_ptr<Shared> shared, int side, PipeOptions opts)
    : shared_(std::move(shared)), side_(side), opts_(std::move(opts)) {}

PipeEnd::~PipeEnd() { close(); }

Error PipeEnd::countOp() {
  ++ops_;
  if (opts_.failAt > 0 && ops_ == opts_.failAt) return opts_.failError;
  return {};
}

Result<size_t> PipeEnd::read(std::span<std::byte> buf) {
  if (buf.empty()) return size_t{0};
  base::MutexLock lock(shared_->mu);
  if (auto e = countOp(); e.failed()) return std::unexpected(e);
  Lane& in = shared_->lanes[1 - side_];
  Lane& out = shared_->lanes[side_];
  shared_->cv.wait(shared_->mu, [&]() REQUIRES(shared_->mu) { return in.size() > 0 || in.writerClosed || out.writerClosed; });
  if (out.writerClosed) return std::unexpected(ErrClosed);  // this end was closed
  if (in.size() == 0) return std::unexpected(ErrEOF);
  size_t n = std::min(buf.size(), in.size());
  if (opts_.oneByteReads) n = 1;
  std::memcpy(buf.data(), in.data.data() + in.head, n);
  in.head += n;
  if (in.head == in.data.size()) {
    in.data.clear();
    in.head = 0;
  }
  return n;
}

Error PipeEnd::write(std::span<const std::byte> buf) {
  base::MutexLock lock(shared_->mu);
  if (auto e = countOp(); e.failed()) return e;
  Lane& out = shared_->lanes[side_];
  if (out.writerClosed || out.readerClosed) return ErrClosed;
  out.data.insert(out.data.end(), buf.begin(), buf.end());
  shared_->cv.notifyAll();
  return {};
}

Result<size_t> PipeEnd::tryWrite(std::span<const std::byte> buf) {
  if (Error e = write(buf); e.failed()) return fail(e);
  return buf.size();
}

void PipeEnd::close() {
  base::MutexLock lock(shared_->mu);
  shared_->lanes[side_].writerClosed = true;
  shared_->lanes[1 - side_].readerClosed = true;
  shared_->cv.notifyAll();
}

size_t PipeEnd::pending() const {
  base::MutexLock lock(shared_->mu);
  return shared_->lanes[side_].size();
}

std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> makePipe(PipeOptions a, PipeOptions b) {
  auto shared = std::make_shared<PipeEnd::Shared>();
  return {std::make_unique<PipeEnd>(shared, 0, std::move(a)), std::make_unique<PipeEnd>(shared, 1, std::move(b))};
}

}  // namespace tarnlink
