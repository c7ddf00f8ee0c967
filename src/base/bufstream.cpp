#include "base/bufstream.hpp"

#include <algorithm>
#include <cstring>

namespace tarnlink {

BufferedStream::BufferedStream(std::shared_ptr<Stream> inner, size_t capacity)
    : inner_(std::move(inner)), buf_(std::max<size_t>(capacity, 16)) {}

Result<std::span<const std::byte>> BufferedStream::peek(size_t n) {
  if (n > buf_.size()) return fail("peek larger than the buffer");
  if (buffered() < n && buf_.size() - start_ < n) {
    // Not enough room after start_: move what is buffered to the front.
    std::memmove(buf_.data(), buf_.data() + start_, buffered());
    end_ -= start_;
    start_ = 0;
  }
  while (buffered() < n) {
    auto got = inner_->read(std::span(buf_).subspan(end_));
    if (!got) {
      if (got.error().is(ErrEOF) && buffered() > 0) return std::unexpected(ErrUnexpectedEOF);
      return std::unexpected(got.error());
    }
    end_ += *got;
  }
  return std::span<const std::byte>(buf_.data() + start_, n);
}

void BufferedStream::discard(size_t n) {
  start_ += std::min(n, buffered());
  if (start_ == end_) start_ = end_ = 0;
}

Result<size_t> BufferedStream::read(std::span<std::byte> out) {
  if (out.empty()) return size_t{0};
  if (buffered() == 0) {
    if (out.size() >= buf_.size()) return inner_->read(out);
    auto got = inner_->read(buf_);
    if (!got) return got;
    start_ = 0;
    end_ = *got;
  }
  size_t n = std::min(out.size(), buffered());
  std::memcpy(out.data(), buf_.data() + start_, n);
  discard(n);
  return n;
}

Error BufferedStream::write(std::span<const std::byte> buf) { return inner_->write(buf); }
Result<size_t> BufferedStream::tryWrite(std::span<const std::byte> buf) { return inner_->tryWrite(buf); }

void BufferedStream::close() { inner_->close(); }

}  // namespace tarnlink
