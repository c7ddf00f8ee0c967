// Known answers for the primitives under the session: PBKDF2-HMAC-SHA256 and AES-256-GCM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/session.hpp"

namespace tarnlink::proto {
namespace {

std::string hex(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[uint8_t(x) >> 4];
    s += d[uint8_t(x) & 15];
  }
  return s;
}

TEST(CryptoVectors, Pbkdf2HmacSha256) {
  struct Case {
    const char* password;
    const char* salt;
    int iterations;
    size_t length;
    const char* want;
  } cases[] = {
      // RFC 7914, section 11
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd50"
       "9112041d3a19783"},
      {"Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d0784"
       "78f62b397f33c8d"},
      {"password", "salt", 4096, 32, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  for (const auto& c : cases) {
    std::string_view salt = c.salt;
    auto got = pbkdf2Sha256(c.password, std::as_bytes(std::span(salt)), c.iterations, c.length);
    EXPECT_EQ(hex(got), c.want) << c.password;
  }
}

TEST(CryptoVectors, DeriveMasterIsPbkdf2WithTheFixedSaltAndCount) {
  std::string_view salt = kMasterSalt;
  auto want = pbkdf2Sha256("K7QD-9WXM-2TRB-H4PZ", std::as_bytes(std::span(salt)), 120000, 32);
  Key got = DeriveMaster("K7QD-9WXM-2TRB-H4PZ");
  EXPECT_EQ(hex(got), hex(want));
  EXPECT_NE(hex(DeriveMaster("k7qd-9wxm-2trb-h4pz")), hex(got)) << "the key is taken byte for byte";
  // An empty key (possible in a hand-edited settings file) still derives a key instead of failing.
  EXPECT_EQ(DeriveMaster("").size(), 32u);
}

// Test cases 13 and 14 published with AES-GCM itself (AES-256, zero key, zero 96-bit IV = counter 0).
TEST(CryptoVectors, Aes256GcmZeroKey) {
  Key zero{};
  Aead a = newAEAD(zero);
  std::array<std::byte, 16> tag;
  std::vector<std::byte> empty;
  a.seal(0, empty, tag);
  EXPECT_EQ(hex(tag), "530f8afbc74536b9a963b4f1c4cb738b");

  std::vector<std::byte> block(16);
  a.seal(0, block, tag);
  EXPECT_EQ(hex(block), "cea7403d4d606b6e074ec5d3baf39d18");
  EXPECT_EQ(hex(tag), "d0d1c8a799996bf0265b98b5d48ab919");

  // The same handle opens what it sealed, and rejects a wrong counter or a changed byte.
  std::vector<std::byte> copy = block;
  EXPECT_TRUE(a.open(0, copy, tag));
  EXPECT_EQ(hex(copy), std::string(32, '0'));
  copy = block;
  EXPECT_FALSE(a.open(1, copy, tag));
  copy = block;
  copy[3] ^= std::byte{1};
  EXPECT_FALSE(a.open(0, copy, tag));
}

TEST(CryptoVectors, NonceIsFourZerosThenBigEndianCounter) {
  EXPECT_EQ(hex(Aead::nonce(0)), "000000000000000000000000");
  EXPECT_EQ(hex(Aead::nonce(9)), "000000000000000000000009");
  EXPECT_EQ(hex(Aead::nonce(0x0102030405060708ull)), "000000000102030405060708");
}

}  // namespace
}  // namespace tarnlink::proto
