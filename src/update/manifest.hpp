// The signed release manifest "latest.json": what a release is, the exact bytes its Ed25519
// signature covers, the checks that make it usable, and the ordering of version texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnlink::update {

struct Manifest {
  std::string Version;    // "version"  signed
  std::string URL;        // "url"      signed
  std::string SHA256;     // "sha256"   signed in lower case
  int64_t Size = 0;       // "size"     signed; 0 or less: not stated
  std::string Notes;      // "notes"    not signed
  std::string Published;  // "published" not signed
  std::string Signature;  // "signature" base64 of the 64-byte Ed25519 signature

  // "Tarnlink-release\n<version>\n<url>\n<sha256 lower case>\n<size>"
  std::string SignedBytes() const;

  // No error when the manifest may be used; else one of "updater public key is not configured in
  // this build", "manifest signature is malformed", "manifest signature is invalid",
  // "manifest sha256 is malformed", "download URL must be http(s)" (checked in that order).
  Error Verify(std::string_view publicKeyBase64) const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The release signer's public key, a build setting (base64 of 32 bytes; empty when not set).
std::string_view releasePublicKey();

// Reads the manifest members from JSON (others are ignored); the error says what is wrong.
Result<Manifest> parseManifest(std::string_view json);
// All members, in the order of the record.
std::string encodeManifest(const Manifest& m);

// The whole numbers that Compare compares: trimmed, one leading lower-case "v" dropped, cut at the
// first "-", "+" or space, split at "."; a piece that is not a number counts as 0.
std::vector<int64_t> parts(std::string_view version);
// -1 if a is older than b, 0 if they count as equal, +1 if a is newer.
int Compare(std::string_view a, std::string_view b);

// Pure Ed25519 (RFC 8032: no context, no pre-hash). A signature that is not 64 bytes, a key that
// is not 32 bytes or not a curve point, or a non-canonical S never verifies.
bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

}  // namespace tarnlink::update
