/*
 * Runs both handshakes, derives one key per direction, then seals outgoing messages into frames
 * and opens incoming ones. Senders share sendBuf_, its offsets and the send counter under sendMu_:
 * a message is sealed behind whatever is still unwritten, then written out. The reading side
 * belongs to one thread: fill gathers bytes, Recv checks the length, opens the frame in place and
 * returns a view into recvBuf_. Each side counts frames to get the nonce, so frames must arrive in
 * the order they were sealed or they do not open. Crypto library failures go to crypto::fatal,
 * while stream and peer errors are returned.
 */
#include "proto/session.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/machine.hpp"
#include "proto/gcrypt.hpp"

namespace tarnlink::proto {

const Error ErrKeyMismatch("security key mismatch");

namespace {

// Once the other side has proven the key a session reads up to 64 KiB at a time, so that one read
// serves every frame that has arrived. Before that it reads only what the frame needs: nothing of
// a refused frame's body, and nothing beyond the first frame.
constexpr size_t kReadAhead = 64 * 1024;
// A batch is written in pieces of about this size.
constexpr size_t kBatchWrite = 64 * 1024;

// Aead keeps its handle as void*, so session.hpp needs no libgcrypt header; this turns it back.
gcry_cipher_hd_t handle(void* p) { return static_cast<gcry_cipher_hd_t>(p); }

// Big-endian whatever the host's byte order: a 5-byte message has L = 21, written as 00 00 00 15
// (hex).
void putU32(std::byte* p, uint32_t v) {
  p[0] = std::byte(v >> 24);
  p[1] = std::byte(v >> 16);
  p[2] = std::byte(v >> 8);
  p[3] = std::byte(v);
}

// Each byte is widened to uint32_t before the shift, so a top byte of 0x80 or more never lands in
// a sign bit.
uint32_t getU32(const std::byte* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

std::vector<std::byte> pbkdf2Sha256(std::string_view password, std::span<const std::byte> salt, int iterations,
                                    size_t length) {
  crypto::init();
  std::vector<std::byte> out(length);
  // A default string_view has a null data pointer; the library then gets a valid pointer with
  // length 0.
  gcry_error_t err = gcry_kdf_derive(password.data() ? password.data() : "", password.size(), GCRY_KDF_PBKDF2,
                                     GCRY_MD_SHA256, salt.data(), salt.size(), iterations, out.size(), out.data());
  if (err) crypto::fatal("PBKDF2", err);
  return out;
}

Key DeriveMaster(std::string_view securityKey) {
  // 32 bytes are asked for because the copy below takes out.size() bytes, the size of Key.
  auto v = pbkdf2Sha256(securityKey, std::as_bytes(std::span(kMasterSalt)), kPbkdf2Iterations, 32);
  Key out;
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Both sides must feed the same bytes in the same order, client random before server random,
// whoever calls. The label alone makes the two directions' keys differ. After a failed step the
// later ones are skipped, and the error is judged once the MAC handle is closed.
Key dirKey(const Key& master, std::string_view label, const Random& clientRandom, const Random& serverRandom) {
  crypto::init();
  gcry_mac_hd_t mac;
  gcry_error_t err = gcry_mac_open(&mac, GCRY_MAC_HMAC_SHA256, 0, nullptr);
  if (!err) err = gcry_mac_setkey(mac, master.data(), master.size());
  if (!err) err = gcry_mac_write(mac, label.data(), label.size());
  if (!err) err = gcry_mac_write(mac, clientRandom.data(), clientRandom.size());
  if (!err) err = gcry_mac_write(mac, serverRandom.data(), serverRandom.size());
  Key out;
  size_t len = out.size();
  if (!err) err = gcry_mac_read(mac, out.data(), &len);
  gcry_mac_close(mac);
  if (err || len != out.size()) crypto::fatal("HMAC-SHA256", err);
  return out;
}

// --- AES-256-GCM ---

Aead::Aead() = default;
Aead::~Aead() {
  if (hd_) gcry_cipher_close(handle(hd_));
}
// The source gives up its handle, so only one destructor closes it.
Aead::Aead(Aead&& o) noexcept : hd_(o.hd_) { o.hd_ = nullptr; }
Aead& Aead::operator=(Aead&& o) noexcept {
  if (this != &o) {
    if (hd_) gcry_cipher_close(handle(hd_));
    hd_ = o.hd_;
    o.hd_ = nullptr;
  }
  return *this;
}

std::array<std::byte, 12> Aead::nonce(uint64_t counter) {
  std::array<std::byte, 12> n{};
  // Fills bytes 4 to 11, highest first: counter 258 (0x0102) gives n[10] = 1 and n[11] = 2, the
  // rest 0. A nonce must not repeat under one key, which is why callers advance the counter for
  // every frame.
  for (int i = 0; i < 8; ++i) n[4 + i] = std::byte(counter >> (56 - 8 * i));
  return n;
}

void Aead::seal(uint64_t counter, std::span<std::byte> data, std::span<std::byte, kTagSize> tag) {
  // Passing the same span as input and output selects the in-place branch of the other overload.
  seal(counter, data, data, tag);
}

void Aead::seal(uint64_t counter, std::span<const std::byte> in, std::span<std::byte> out,
                std::span<std::byte, kTagSize> tag) {
  auto n = nonce(counter);
  gcry_cipher_hd_t h = handle(hd_);
  gcry_error_t err = out.size() == in.size() ? 0 : gcry_error(GPG_ERR_INV_LENGTH);
  if (!err) err = gcry_cipher_setiv(h, n.data(), n.size());
  // Tells libgcrypt that the next call carries the last of the data, so its length need not be a
  // multiple of the cipher block.
  if (!err) err = gcry_cipher_final(h);
  if (!err) {
    // libgcrypt's in-place form (no input buffer) when both are the same memory.
    if (in.data() == out.data())
      err = gcry_cipher_encrypt(h, out.data(), out.size(), nullptr, 0);
    else
      err = gcry_cipher_encrypt(h, out.data(), out.size(), in.data(), in.size());
  }
  if (!err) err = gcry_cipher_gettag(h, tag.data(), tag.size());
  if (err) crypto::fatal("AES-GCM seal", err);
}

bool Aead::open(uint64_t counter, std::span<std::byte> data, std::span<const std::byte, kTagSize> tag) {
  auto n = nonce(counter);
  gcry_cipher_hd_t h = handle(hd_);
  gcry_error_t err = gcry_cipher_setiv(h, n.data(), n.size());
  if (!err) err = gcry_cipher_final(h);
  if (!err) err = gcry_cipher_decrypt(h, data.data(), data.size(), nullptr, 0);
  if (err) crypto::fatal("AES-GCM open", err);
  err = gcry_cipher_checktag(h, tag.data(), tag.size());
  if (!err) return true;
  // Only a wrong tag is the peer's doing and is returned as false; another error means the library
  // itself failed.
  if (gcry_err_code(err) == GPG_ERR_CHECKSUM) return false;
  crypto::fatal("AES-GCM tag check", err);
}

Aead newAEAD(const Key& key) {
  crypto::init();
  gcry_cipher_hd_t h;
  gcry_error_t err = gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0);
  if (err) crypto::fatal("AES-256-GCM", err);
  err = gcry_cipher_setkey(h, key.data(), key.size());
  if (err) {
    gcry_cipher_close(h);
    crypto::fatal("AES-256-GCM key", err);
  }
  Aead a;
  a.hd_ = h;
  return a;
}

// --- Session ---

Session::Session(std::shared_ptr<Stream> conn, std::shared_ptr<BufferedStream> reader, const Key& sendKey,
                 const Key& recvKey)
    : Conn_(std::move(conn)),
      reader_(std::move(reader)),
      r_(reader_ ? static_cast<Stream*>(reader_.get()) : Conn_.get()),
      sendAEAD_(newAEAD(sendKey)),
      recvAEAD_(newAEAD(recvKey)) {}

Error Session::sealLocked(std::span<const std::byte> msg) {
  // The 32-bit length header cannot describe more; such a frame would reach the peer corrupted.
  if (msg.size() > UINT32_MAX - kTagSize) return Error("message too large for a frame");
  // With nothing waiting, the next frame starts at the front again, so the buffer does not creep
  // upwards.
  if (sendOff_ == sendEnd_) sendOff_ = sendEnd_ = 0;
  const size_t L = msg.size() + kTagSize;
  // The frame goes behind unwritten bytes, which keeps counter order on the wire. A 100-byte
  // message has L = 116 and takes 120 bytes here.
  const size_t at = sendEnd_;
  if (sendBuf_.size() < at + 4 + L) sendBuf_.resize(at + 4 + L);
  // Taken after the resize, which may move the storage.
  std::byte* p = sendBuf_.data() + at;
  putU32(p, uint32_t(L));
  sendAEAD_.seal(sendCtr_, msg, std::span(p + 4, msg.size()),
                 std::span<std::byte, kTagSize>(p + 4 + msg.size(), kTagSize));
  ++sendCtr_;  // used up even if the write fails; the session is closed after a write error anyway
  sendEnd_ = at + 4 + L;
  return {};
}

Error Session::writeLocked() {
  Error e = Conn_->write(std::span<const std::byte>(sendBuf_.data() + sendOff_, sendEnd_ - sendOff_));
  // The range is dropped even when the write failed, so a later flush finds nothing and a
  // half-written frame is not sent twice.
  sendOff_ = sendEnd_ = 0;
  return e;
}

Error Session::Send(std::span<const std::byte> msg) {
  base::MutexLock lock(sendMu_);
  if (Error e = sealLocked(msg); e.failed()) return e;
  // Writes from sendOff_, so the rest of an earlier trySend frame goes out first in the same call.
  return writeLocked();
}

Result<Session::Tried> Session::trySend(std::span<const std::byte> msg) {
  if (!sendMu_.try_lock()) return Tried::Busy;
  base::MutexLock lock(sendMu_, base::adoptLock);
  // Checked before sealing: Busy uses no counter, and the caller may offer the same message again.
  if (sendOff_ != sendEnd_) return Tried::Busy;
  if (Error e = sealLocked(msg); e.failed()) return fail(e);
  auto n = Conn_->tryWrite(std::span<const std::byte>(sendBuf_.data() + sendOff_, sendEnd_ - sendOff_));
  if (!n) {
    sendOff_ = sendEnd_ = 0;
    return fail(n.error());
  }
  // If the connection takes 50 bytes of a 120-byte frame, sendOff_ becomes 50 and the other 70
  // wait for flush or the next Send.
  sendOff_ += *n;
  if (sendOff_ < sendEnd_) return Tried::Pending;
  sendOff_ = sendEnd_ = 0;
  return Tried::Sent;
}

Error Session::flush() {
  base::MutexLock lock(sendMu_);
  if (sendOff_ == sendEnd_) return {};
  return writeLocked();
}

bool Session::pending() const {
  base::MutexLock lock(sendMu_);
  return sendOff_ != sendEnd_;
}

Error Session::SendBatch(std::span<const std::vector<std::byte>> msgs) {
  base::MutexLock lock(sendMu_);
  for (const auto& m : msgs) {
    // Checked before the next message is added, so a write can pass 64 KiB by part of a frame.
    // With 30,000-byte messages (30,020 framed) two make 60,040, a third is added, and 90,060
    // bytes go out together.
    if (sendEnd_ - sendOff_ >= kBatchWrite)
      if (Error e = writeLocked(); e.failed()) return e;
    if (Error e = sealLocked(m); e.failed()) return e;
  }
  // An empty batch with nothing waiting makes no write call.
  if (sendOff_ == sendEnd_) return {};
  return writeLocked();
}

Error Session::sealFrame(std::span<std::byte> frame) {
  if (frame.size() < kFrameOverhead) return Error("frame too small for its header and tag");
  const size_t n = frame.size() - kFrameOverhead;
  if (n > UINT32_MAX - kTagSize) return Error("message too large for a frame");
  // The lock covers the cipher and the counter only; sendBuf_ is not used, and writing the frame
  // is left to the caller.
  base::MutexLock lock(sendMu_);
  std::byte* p = frame.data();
  putU32(p, uint32_t(n + kTagSize));
  sendAEAD_.seal(sendCtr_, std::span(p + 4, n), std::span<std::byte, kTagSize>(p + 4 + n, kTagSize));
  ++sendCtr_;
  return {};
}

void Session::swapRecvBuffer(std::vector<std::byte>& spare) {
  readerThread_.assertHeld();
  // Measured before the swap, while the offsets still describe the old buffer. With recvOff_ 120
  // and recvEnd_ 150, 30 bytes move to the front of the new buffer and the offsets become 0 and
  // 30.
  const size_t rest = recvEnd_ - recvOff_;
  recvBuf_.swap(spare);
  if (recvBuf_.size() < rest) recvBuf_.resize(rest);
  if (rest > 0) std::memcpy(recvBuf_.data(), spare.data() + recvOff_, rest);
  recvOff_ = 0;
  recvEnd_ = rest;
}

bool FrameBudget::take(size_t n) {
  base::MutexLock lk(mu_);
  if (n > left_) return false;
  left_ -= n;
  return true;
}

// Every successful take needs one give of the same size; Recv does this through its Lease.
void FrameBudget::give(size_t n) {
  base::MutexLock lk(mu_);
  left_ += n;
}

size_t FrameBudget::left() const {
  base::MutexLock lk(mu_);
  return left_;
}

// Sets plain members without a lock, so call it before the reader thread starts. Recv stops
// looking at them once a frame has opened.
void Session::limitFirstFrame(uint32_t limit, std::shared_ptr<FrameBudget> budget) {
  firstLimit_ = limit;
  firstBudget_ = std::move(budget);
}

// Works in three steps: make room at the front, grow if full, read until `need` bytes are held. It
// may move or reallocate recvBuf_, so pointers into it must be taken again afterwards.
Error Session::fill(size_t need) {
  if (recvOff_ == recvEnd_) {
    recvOff_ = recvEnd_ = 0;
  } else if (recvOff_ > 0 && recvOff_ + need > recvBuf_.size()) {
    // Slides the unread bytes to the front when the wanted ones would not fit behind recvOff_; the
    // ranges may overlap, hence memmove.
    std::memmove(recvBuf_.data(), recvBuf_.data() + recvOff_, recvEnd_ - recvOff_);
    recvEnd_ -= recvOff_;
    recvOff_ = 0;
  }
  if (gotFirst_ && recvBuf_.size() < kReadAhead) recvBuf_.resize(kReadAhead);
  while (recvEnd_ - recvOff_ < need) {
    const size_t held = recvEnd_ - recvOff_;
    if (recvEnd_ == recvBuf_.size()) {
      // The buffer grows with the bytes that actually arrive, not with what a header claims, so a
      // peer cannot make us hold 4 MiB by sending four bytes. Once grown it is reused.
      size_t grow = std::min(need, std::max(kReadAhead, held * 2));
      if (gotFirst_) grow = std::max(grow, kReadAhead);
      // Here held is below need, so grow exceeds held and the next read always has room. A large
      // frame grows the buffer to 64 KiB, then 128 KiB, and so on up to need.
      recvBuf_.resize(recvOff_ + grow);
    }
    // Before the first frame has opened, the room ends exactly at need: 4 bytes for the header,
    // then L for the body.
    const size_t room = gotFirst_ ? recvBuf_.size() - recvEnd_ : std::min(recvBuf_.size(), recvOff_ + need) - recvEnd_;
    auto got = r_->read(std::span(recvBuf_.data() + recvEnd_, room));
    if (!got) {
      // Bytes of a frame were read: an end of stream here is inside it.
      if (got.error().is(ErrEOF) && held > 0) return ErrUnexpectedEOF;
      return got.error();
    }
    recvEnd_ += *got;
  }
  return {};
}

bool Session::frameBuffered() const {
  readerThread_.assertHeld();
  const size_t held = recvEnd_ - recvOff_;
  if (held < 4) return false;
  const uint32_t L = getU32(recvBuf_.data() + recvOff_);
  if (L > kMaxFrame || L < kMinFrame) return true;  // the error needs no read
  return held >= 4 + size_t(L);
}

Result<std::span<const std::byte>> Session::Recv() {
  readerThread_.assertHeld();
  // An end of stream between frames comes back as plain ErrEOF from here, as no byte is held yet.
  if (auto e = fill(4); e.failed()) return std::unexpected(e);
  const uint32_t L = getU32(recvBuf_.data() + recvOff_);
  if (L > kMaxFrame || L < kMinFrame) return fail(fmt::format("bad frame length {}", L));
  // A first frame over the limit is read only on loan from the budget, given back once it is
  // opened or has failed; a failed one also gives its memory back at once.
  struct Lease {
    FrameBudget* budget = nullptr;
    size_t n = 0;
    Session* s = nullptr;
    bool keep = false;
    // Runs on every way out of Recv, so the loan is returned on read errors and failed tags too.
    ~Lease() {
      if (!budget) return;
      budget->give(n);
      if (!keep) {
        s->recvBuf_.clear();
        s->recvBuf_.shrink_to_fit();
        s->recvOff_ = s->recvEnd_ = 0;
      }
    }
  } lease;
  if (!gotFirst_ && L > firstLimit_) {
    if (!firstBudget_ || !firstBudget_->take(L)) return fail(fmt::format("first frame too large ({} bytes)", L));
    lease.budget = firstBudget_.get();
    lease.n = L;
    lease.s = this;
  }
  if (auto e = fill(4 + size_t(L)); e.failed()) return std::unexpected(e);
  // Built only after fill, which may have moved the buffer.
  std::span<std::byte> frame(recvBuf_.data() + recvOff_ + 4, L);
  const size_t n = L - kTagSize;
  if (!recvAEAD_.open(recvCtr_, frame.first(n), std::span<const std::byte, kTagSize>(frame.data() + n, kTagSize))) {
    if (gotFirst_) return fail("frame authentication failed");
    return std::unexpected(ErrKeyMismatch);
  }
  // The bytes stay where they are and only the offset moves on, so the returned view holds until
  // the next fill.
  recvOff_ += 4 + size_t(L);
  ++recvCtr_;
  gotFirst_ = true;
  // Without this the Lease would free the buffer the returned span points into.
  lease.keep = true;
  return std::span<const std::byte>(frame.data(), n);
}

// Takes no lock: a blocked Send holds sendMu_ during its write, and waiting for it here would
// prevent the wake-up.
void Session::Close() { Conn_->close(); }

uint64_t Session::sendCounter() const {
  base::MutexLock lock(sendMu_);
  return sendCtr_;
}

// --- Handshakes ---

Result<std::unique_ptr<Session>> ClientHandshake(std::shared_ptr<Stream> conn, const Key& master, RandomSource random) {
  Random clientRandom;
  random(clientRandom);
  std::array<std::byte, kOpeningSize> opening;
  std::memcpy(opening.data(), kMagic.data(), kMagic.size());
  opening[4] = kProtocolVersion;
  std::memcpy(opening.data() + 5, clientRandom.data(), clientRandom.size());
  if (auto e = conn->write(opening); e.failed()) return std::unexpected(e);
  Random serverRandom;
  if (auto e = readFull(*conn, serverRandom); e.failed()) return std::unexpected(e);
  // The labels mirror those in ServerHandshake: what one side sends with, the other receives with.
  // Differing master keys go unnoticed until a frame is opened.
  Key send = dirKey(master, "c2s", clientRandom, serverRandom);
  Key recv = dirKey(master, "s2c", clientRandom, serverRandom);
  return std::make_unique<Session>(std::move(conn), nullptr, send, recv);
}

Result<std::unique_ptr<Session>> ServerHandshake(std::shared_ptr<Stream> conn, std::shared_ptr<BufferedStream> reader,
                                                 const Key& master, RandomSource random) {
  // One version byte and the 32-byte client random; the caller has already consumed the magic.
  std::array<std::byte, 33> in;
  if (auto e = readFull(*reader, in); e.failed()) return std::unexpected(e);
  if (in[0] != kProtocolVersion) return fail(fmt::format("unsupported protocol version {}", int(in[0])));
  Random clientRandom;
  std::memcpy(clientRandom.data(), in.data() + 1, clientRandom.size());
  Random serverRandom;
  random(serverRandom);
  if (auto e = conn->write(serverRandom); e.failed()) return std::unexpected(e);
  Key send = dirKey(master, "s2c", clientRandom, serverRandom);
  Key recv = dirKey(master, "c2s", clientRandom, serverRandom);
  // The reader goes along so that bytes it has buffered beyond the opening still reach Recv.
  return std::make_unique<Session>(std::move(conn), std::move(reader), send, recv);
}

}  // namespace tarnlink::proto
