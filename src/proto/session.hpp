// The secure session: every peer connection opens with a short handshake and then carries only
// AES-256-GCM frames, keyed per direction from the master key and both sides' fresh randoms.
//
//   opening (dialler -> acceptor): "TNLK", version 1, 32-byte client random   (one write)
//   reply   (acceptor -> dialler): 32-byte server random
//   frame   (both ways):           L (u32 big-endian) | ciphertext | 16-byte tag, 16 <= L <= 4 MiB
//   nonce of frame n:              00 00 00 00 | n as u64 big-endian, per direction, from 0
//
// A wrong security key is only seen when the first frame from the other side fails to open; Recv
// reports that case as ErrKeyMismatch. The session sets no deadlines: callers set them on the
// connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/bufstream.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/thread_annotations.hpp"
#include "platform/machine.hpp"

namespace tarnlink::proto {

using Key = std::array<std::byte, 32>;
using Random = std::array<std::byte, 32>;

inline constexpr std::array<std::byte, 4> kMagic = {std::byte{'T'}, std::byte{'N'}, std::byte{'L'}, std::byte{'K'}};
inline constexpr std::byte kProtocolVersion{1};
inline constexpr size_t kOpeningSize = 37;  // magic, version, client random
inline constexpr size_t kTagSize = 16;
inline constexpr uint32_t kMinFrame = 16;           // an empty message
inline constexpr uint32_t kMaxFrame = 4'194'304;    // 4 MiB, tag included
inline constexpr size_t kMaxMessage = kMaxFrame - kTagSize;
inline constexpr int kPbkdf2Iterations = 120'000;
// The PBKDF2 salt: a fixed 20-byte label, the same on every PC and in every version.
inline constexpr std::string_view kMasterSalt = "Tarnlink-peer-key-v1";
static_assert(kMasterSalt.size() == 20);

// "security key mismatch": the first frame from the other side did not authenticate.
extern const Error ErrKeyMismatch;

// The 32-byte master key: PBKDF2-HMAC-SHA256 over the security key's bytes, 120,000 iterations.
// Slow on purpose (tens of ms): derive at start and on a key change, never per connection.
Key DeriveMaster(std::string_view securityKey);

// PBKDF2 with HMAC-SHA256 (the primitive under DeriveMaster).
std::vector<std::byte> pbkdf2Sha256(std::string_view password, std::span<const std::byte> salt, int iterations,
                                    size_t length);

// HMAC-SHA256(master, label | clientRandom | serverRandom); label is "c2s" or "s2c".
Key dirKey(const Key& master, std::string_view label, const Random& clientRandom, const Random& serverRandom);

// AES-256-GCM with a 12-byte nonce built from a frame counter and a 16-byte tag, no associated data.
// One cipher handle per direction, keyed once and reused for every frame.
class Aead {
 public:
  Aead();  // unkeyed; use newAEAD
  ~Aead();
  Aead(Aead&& o) noexcept;
  Aead& operator=(Aead&& o) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Encrypts `data` in place and writes the tag.
  void seal(uint64_t counter, std::span<std::byte> data, std::span<std::byte, kTagSize> tag);
  // Encrypts `in` into `out` (same size) and writes the tag.
  void seal(uint64_t counter, std::span<const std::byte> in, std::span<std::byte> out,
            std::span<std::byte, kTagSize> tag);
  // Decrypts `data` in place; false when the tag does not match (the data is then garbage).
  bool open(uint64_t counter, std::span<std::byte> data, std::span<const std::byte, kTagSize> tag);

  static std::array<std::byte, 12> nonce(uint64_t counter);

 private:
  friend Aead newAEAD(const Key& key);
  void* hd_ = nullptr;  // gcry_cipher_hd_t
};

// Builds AES-256-GCM keyed with `key`; a library failure here is fatal.
Aead newAEAD(const Key& key);

// Memory that first frames larger than a session's first-frame limit may hold at once, shared
// by every connection still to prove the key. Thread-safe.
class FrameBudget {
 public:
  explicit FrameBudget(size_t bytes) : left_(bytes) {}
  // Takes `n` bytes; false (nothing taken) when fewer are left.
  bool take(size_t n);
  void give(size_t n);
  size_t left() const;

 private:
  mutable base::Mutex mu_;
  size_t left_ GUARDED_BY(mu_);
};

class Session {
 public:
  // Until a frame from the other side has authenticated, a frame may be at most `limit` bytes
  // (length header value); a larger one is read only while `budget` (if any) can lend its size,
  // else Recv fails with "first frame too large (%d bytes)" without reading it. Someone without
  // the key can then make this side hold a few KiB per connection, not 4 MiB.
  void limitFirstFrame(uint32_t limit, std::shared_ptr<FrameBudget> budget = nullptr);

  // Seals `msg` as the next frame and writes header and ciphertext in one write call (after the
  // rest of a frame that trySend could not finish). Safe to call from several threads; frames stay
  // whole and counter order equals wire order.
  Error Send(std::span<const std::byte> msg);
  Error Send(std::string_view msg) { return Send(std::as_bytes(std::span(msg))); }

  // Bytes a frame adds around its message: the length header before it and the tag after it.
  static constexpr size_t kFrameOverhead = 4 + kTagSize;
  // Seals in place a frame the caller laid out: 4 bytes of room for the length header, the
  // message, kTagSize bytes of room for the tag. The frame takes the next counter, so it must
  // reach the connection whole, in the order of sealing and before anything sealed later: this is
  // for a connection whose only writer writes its own sealed frames (conn().write) in that order
  // and sends nothing through Send meanwhile. A stream of large messages is then sealed on one
  // thread while another writes the frame before it.
  Error sealFrame(std::span<std::byte> frame);

  // What trySend did with a message.
  enum class Tried {
    Sent,     // the whole frame is on the connection
    Pending,  // sealed; what the connection did not take now waits in the session for flush()
    Busy,     // nothing: another thread is sending, or an earlier frame still waits for flush()
  };
  // Seals `msg` and writes it without waiting: the producer's own fast path. Never waits for
  // another sender; a connection error is returned (the frame is then used up: close the session).
  Result<Tried> trySend(std::span<const std::byte> msg);
  // Writes the rest of a frame that trySend could not finish (waiting, within the connection's
  // write deadline). Nothing to do is no error.
  Error flush();
  // Whether the rest of a frame waits for flush().
  bool pending() const;
  // Seals every message in order and writes them after what is pending, many frames per write
  // (up to about 64 KiB each), never splitting one frame across two writes.
  Error SendBatch(std::span<const std::vector<std::byte>> msgs);

  // Reads, checks and opens the next frame. The returned bytes stay valid until the next Recv on
  // this session. One reader thread only (readerThread_ checks it). Each read takes what the
  // connection has, up to the session's buffer, so one wake-up can serve several frames (see
  // frameBuffered). Errors: the stream's own read errors unchanged, "bad frame length %d", ErrKeyMismatch on a first frame that
  // does not open, else "frame authentication failed".
  Result<std::span<const std::byte>> Recv();
  // Whether the next Recv finds its whole frame (or its error) already read, so returns without
  // reading from the connection. Reader thread only.
  bool frameBuffered() const;

  // Hands over the buffer holding the message the last Recv returned (the returned span stays
  // valid: it now points into `spare`) and takes `spare`'s storage for the frames that follow, so
  // a reader can pass messages on to another thread without copying them. Same thread as Recv.
  // What was read past that message moves along into the session's new buffer.
  void swapRecvBuffer(std::vector<std::byte>& spare);

  // Closes the connection; wakes a Recv or Send blocked on another thread. Safe at any time.
  void Close();

  // The connection (for deadlines) and the frame counters.
  Stream& conn() { return *Conn_; }
  uint64_t sendCounter() const;
  uint64_t recvCounter() const { return recvCtr_; }

  // Built by the handshakes. Frames are read from `reader` when given (it wraps `conn`), else from `conn`.
  Session(std::shared_ptr<Stream> conn, std::shared_ptr<BufferedStream> reader, const Key& sendKey,
          const Key& recvKey);

 private:
  std::shared_ptr<Stream> Conn_;
  std::shared_ptr<BufferedStream> reader_;  // the acceptor's reader, if any
  Stream* r_;                               // where frames are read from
  mutable base::Mutex sendMu_;
  Aead sendAEAD_ GUARDED_BY(sendMu_);
  // The thread that reads frames: the first Recv takes the role, and in a debug build a read
  // state touched from any other thread ends the process.
  base::ThreadRole readerThread_{"a session's reader thread"};
  Aead recvAEAD_ GUARDED_BY(readerThread_);
  uint64_t sendCtr_ GUARDED_BY(sendMu_) = 0;
  uint64_t recvCtr_ = 0;
  bool gotFirst_ GUARDED_BY(readerThread_) = false;
  uint32_t firstLimit_ = kMaxFrame;
  std::shared_ptr<FrameBudget> firstBudget_;
  // Sealed frames: [sendOff_, sendEnd_) not yet written. Reused, so no allocation per frame once
  // grown.
  std::vector<std::byte> sendBuf_ GUARDED_BY(sendMu_);
  size_t sendOff_ GUARDED_BY(sendMu_) = 0;
  size_t sendEnd_ GUARDED_BY(sendMu_) = 0;
  // Read ahead: [recvOff_, recvEnd_) read from the connection and not yet returned.
  std::vector<std::byte> recvBuf_ GUARDED_BY(readerThread_);
  size_t recvOff_ GUARDED_BY(readerThread_) = 0;
  size_t recvEnd_ GUARDED_BY(readerThread_) = 0;

  // Seals `msg` at the end of sendBuf_ (caller holds sendMu_).
  Error sealLocked(std::span<const std::byte> msg) REQUIRES(sendMu_);
  // Writes [sendOff_, sendEnd_) waiting as needed (caller holds sendMu_).
  Error writeLocked() REQUIRES(sendMu_);
  // Reads at least `need` bytes into recvBuf_ from recvOff_ on, growing it no further than
  // `need` says and than the bytes that arrive.
  Error fill(size_t need) REQUIRES(readerThread_);
};

// Where the handshakes draw their randoms: the OS's secure source (tests pass fixed values).
using RandomSource = void (*)(std::span<std::byte>);

// The dialling side: writes the opening, reads the server random. Nothing is sent if the random
// source fails (it aborts the process: there is no safe way on without it).
Result<std::unique_ptr<Session>> ClientHandshake(std::shared_ptr<Stream> conn, const Key& master,
                                                 RandomSource random = &platform::randomBytes);

// The accepting side, after the caller read and matched the magic through `reader` (which wraps
// `conn`): reads version and client random through `reader`, answers with the server random.
// "unsupported protocol version %d" for a version other than 1, with nothing written back.
Result<std::unique_ptr<Session>> ServerHandshake(std::shared_ptr<Stream> conn, std::shared_ptr<BufferedStream> reader,
                                                 const Key& master, RandomSource random = &platform::randomBytes);

}  // namespace tarnlink::proto
