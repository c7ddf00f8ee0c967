// The release signer's public key, fixed at build time. Kept alone in its own library so that a
// test build of the program can be linked with a key of the tests instead (its own copy of this
// file, compiled with that key, is linked ahead of the library and so takes its place).
#include "update/manifest.hpp"

#ifndef TL_RELEASE_PUBKEY
#define TL_RELEASE_PUBKEY ""
#endif

namespace tarnlink::update {

std::string_view releasePublicKey() { return TL_RELEASE_PUBKEY; }

}  // namespace tarnlink::update
