#include "base/stream.hpp"

namespace tarnlink {

const Error ErrEOF("EOF");
const Error ErrUnexpectedEOF("unexpected EOF");
const Error ErrTimeout("i/o timeout");
const Error ErrClosed("use of closed network connection");

Error readFull(Stream& s, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.read(buf.subspan(got));
    if (!n) {
      if (n.error().is(ErrEOF) && got > 0) return ErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return {};
}

}  // namespace tarnlink
