#include "update/manifest.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "proto/gcrypt.hpp"


namespace tarnlink::update {

std::string Manifest::SignedBytes() const {
  std::string sha = SHA256;
  for (char& c : sha) c = char(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format("Tarnlink-release\n{}\n{}\n{}\n{}", Version, URL, sha, Size);
}

namespace {

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The group order L of Ed25519, little-endian; a signature's S must be below it.
constexpr std::array<uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool belowOrder(std::span<const uint8_t> s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;
}

struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

}  // namespace

bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  if (!belowOrder(signature.subspan(32))) return false;
  crypto::init();
  Sexp key, sig, data;
  if (gcry_sexp_build(&key.s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                      publicKey.data()))
    return false;
  if (gcry_sexp_build(&sig.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32))
    return false;
  if (gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))", int(message.size()),
                      message.data()))
    return false;
  return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

Error Manifest::Verify(std::string_view publicKeyBase64) const {
  std::vector<uint8_t> key;
  if (!decodeBase64(publicKeyBase64, key) || key.size() != 32)
    return Error("updater public key is not configured in this build");
  std::vector<uint8_t> sig;
  if (!decodeBase64(Signature, sig)) return Error("manifest signature is malformed");
  const std::string sb = SignedBytes();
  if (!ed25519Verify(key, std::span(reinterpret_cast<const uint8_t*>(sb.data()), sb.size()), sig))
    return Error("manifest signature is invalid");
  if (SHA256.size() != 64 || !isHex(SHA256)) return Error("manifest sha256 is malformed");
  std::string url = lower(URL);
  if (!url.starts_with("https://") && !url.starts_with("http://")) return Error("download URL must be http(s)");
  return {};
}

Result<Manifest> parseManifest(std::string_view text) {
  using json = nlohmann::json;
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("not valid JSON");
  if (!j.is_object()) return fail("not a JSON object");
  Manifest m;
  auto str = [&](const char* k, std::string& out) -> Error {
    if (!readMember(j, k, out)) return Error(fmt::format("member \"{}\" is not text", k));
    return {};
  };
  for (auto [k, f] : {std::pair{"version", &m.Version}, {"url", &m.URL}, {"sha256", &m.SHA256}, {"notes", &m.Notes},
                      {"published", &m.Published}, {"signature", &m.Signature}})
    if (auto e = str(k, *f); e.failed()) return std::unexpected(e);
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    if (readWhole(*it, m.Size) != WholeNumber::Taken) return fail("member \"size\" is not a whole number");
  }
  return m;
}

std::string encodeManifest(const Manifest& m) {
  nlohmann::ordered_json j;
  j["version"] = m.Version;
  j["url"] = m.URL;
  j["sha256"] = m.SHA256;
  j["size"] = m.Size;
  j["notes"] = m.Notes;
  j["published"] = m.Published;
  j["signature"] = m.Signature;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<int64_t> parts(std::string_view v) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  if (v.starts_with('v')) v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+ "));
  std::vector<int64_t> out;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    std::string_view piece = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    int64_t n = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      if (c < '0' || c > '9' || n > (INT64_MAX - (c - '0')) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    out.push_back(ok ? n : 0);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int Compare(std::string_view a, std::string_view b) {
  auto pa = parts(a), pb = parts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace tarnlink::update
