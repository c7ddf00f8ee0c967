// The acceptor's buffered reader: peeking the magic must lose no byte of what follows, whatever
// the segmenting, and the ends of the stream must be reported as readFull does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bufstream.hpp"
#include "base/pipe.hpp"

namespace tarnlink {
namespace {

std::string str(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(BufferedStream, PeekThenReadLosesNothing) {
  const std::string data = "TNLK" + std::string(5000, 'x') + "end";
  for (bool oneByte : {false, true}) {
    auto [a, b] = makePipe({}, PipeOptions{.oneByteReads = oneByte});
    ASSERT_TRUE(a->write(std::as_bytes(std::span(data))).ok());
    a->close();
    BufferedStream r(std::shared_ptr<PipeEnd>(std::move(b)), 64);
    auto p = r.peek(4);
    ASSERT_TRUE(p);
    EXPECT_EQ(str(*p), "TNLK");
    EXPECT_EQ(str(*r.peek(2)), "TN") << "peeking again consumes nothing";
    r.discard(4);
    // Reads of every size, including ones larger than the buffer, return the rest in order.
    std::string got;
    std::vector<std::byte> buf(1000);
    size_t sizes[] = {1, 3, 64, 1000, 7};
    for (int i = 0;; ++i) {
      auto n = r.read(std::span(buf).first(sizes[i % 5]));
      if (!n) {
        EXPECT_TRUE(n.error().is(ErrEOF));
        break;
      }
      got += str(std::span(buf).first(*n));
    }
    EXPECT_EQ(got, data.substr(4)) << "one-byte reads: " << oneByte;
  }
}

TEST(BufferedStream, PeekAtTheEnd) {
  struct Case {
    std::string data;
    const Error* want;
  } cases[] = {{"", &ErrEOF}, {"TN", &ErrUnexpectedEOF}};
  for (const auto& c : cases) {
    auto [a, b] = makePipe();
    if (!c.data.empty()) {
      ASSERT_TRUE(a->write(std::as_bytes(std::span(c.data))).ok());
    }
    a->close();
    BufferedStream r(std::shared_ptr<PipeEnd>(std::move(b)));
    auto p = r.peek(4);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is(*c.want)) << p.error().text();
  }
  auto [a, b] = makePipe();
  BufferedStream small(std::shared_ptr<PipeEnd>(std::move(b)), 16);
  EXPECT_FALSE(small.peek(17)) << "more than the buffer holds";
}

// A peek that needs more room than is left after consumed bytes moves the rest to the front.
TEST(BufferedStream, PeekCompactsTheBuffer) {
  auto [a, b] = makePipe();
  const std::string data = "0123456789abcdefghij";
  ASSERT_TRUE(a->write(std::as_bytes(std::span(data).first(16))).ok());
  BufferedStream r(std::shared_ptr<PipeEnd>(std::move(b)), 16);
  ASSERT_TRUE(r.peek(16));
  r.discard(10);
  ASSERT_TRUE(a->write(std::as_bytes(std::span(data).subspan(16))).ok());
  auto p = r.peek(10);
  ASSERT_TRUE(p);
  EXPECT_EQ(str(*p), "abcdefghij");
}

}  // namespace
}  // namespace tarnlink
