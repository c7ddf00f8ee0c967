// The byte stream that the secure session, the file transfer and the local HTTP server work over:
// real TCP connections (net::Conn), socket pairs and in-memory pipes alike.
#pragma once

#include <cstddef>
#include <span>

#include "base/error.hpp"

namespace tarnlink {

// The end of the stream, reported by read() when the other side closed cleanly.
extern const Error ErrEOF;            // "EOF"
// The stream ended in the middle of something that had to be read whole.
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"
// A deadline passed before the operation completed.
extern const Error ErrTimeout;        // "i/o timeout"
// The stream was closed on this side.
extern const Error ErrClosed;         // "use of closed network connection"

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one and at most buf.size() bytes (buf is never empty); ErrEOF at the end.
  virtual Result<size_t> read(std::span<std::byte> buf) = 0;
  // Writes all of buf, or fails.
  virtual Error write(std::span<const std::byte> buf) = 0;
  // Writes as much of buf as the stream takes without waiting and returns how many bytes that
  // was (0 when it would have to wait), or fails. A stream that cannot write without waiting
  // writes nothing: the default.
  virtual Result<size_t> tryWrite(std::span<const std::byte> buf) {
    (void)buf;
    return size_t{0};
  }
  // Ends the stream; wakes a reader or writer blocked on another thread. Safe to call twice.
  virtual void close() = 0;
};

// Reads exactly buf.size() bytes. ErrEOF if the stream ended before the first byte,
// ErrUnexpectedEOF if it ended after some but not all.
Error readFull(Stream& s, std::span<std::byte> buf);

}  // namespace tarnlink
