#include "update/sha256.hpp"

#include "proto/gcrypt.hpp"

namespace tarnlink::update {

struct Sha256::Impl {
  gcry_md_hd_t h = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  crypto::init();
  if (gcry_error_t e = gcry_md_open(&impl_->h, GCRY_MD_SHA256, 0)) crypto::fatal("sha256", e);
}

Sha256::~Sha256() {
  if (impl_->h) gcry_md_close(impl_->h);
}

void Sha256::add(std::string_view data) {
  if (!data.empty()) gcry_md_write(impl_->h, data.data(), data.size());
}

std::string Sha256::hex() {
  static constexpr char kDigits[] = "0123456789abcdef";
  const unsigned char* d = gcry_md_read(impl_->h, GCRY_MD_SHA256);
  std::string out;
  out.reserve(64);
  for (int i = 0; i < 32; ++i) {
    out.push_back(kDigits[d[i] >> 4]);
    out.push_back(kDigits[d[i] & 15]);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.add(data);
  return h.hex();
}

bool equalHexFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace tarnlink::update
