// The release manifest: Ed25519 known answers, the order of Verify's checks, what the signature
// covers, manifests made by scripts/sign-release, and version ordering.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "proto/gcrypt.hpp"
#include "update/manifest.hpp"

namespace tarnlink::update {
namespace {

using Bytes = std::vector<uint8_t>;

// Tests that a release manifest is accepted only when its signature and fields hold up, and that
// versions order correctly. It starts with the bare Ed25519 check on published vectors, then signs
// manifests with a key pair from those vectors and alters them one field at a time. sign works on
// the bytes that SignedBytes lays out, and Verify must rebuild the same bytes from the manifest it
// is given. The last test runs the publishing script itself, whose steps depend on one another:
// make a key, sign with it, then read and verify the result.
Bytes unhex(std::string_view h) {
  Bytes out;
  // Takes two digits at a time; an odd digit at the end is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
  const char* secret;
  const char* pub;
  // The message is hexadecimal too: "72" is the single byte 0x72, and the empty text is a message
  // of no bytes.
  const char* msg;
  // 64 bytes once decoded: R in the first 32 and S in the last 32.
  const char* sig;
} const kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
     "5141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
     "0d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
     "27beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    Bytes pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
    EXPECT_TRUE(ed25519Verify(pub, msg, sig)) << v.pub;
    Bytes other = msg;
    // Even an added zero byte must count, so the message's length matters as well as its contents.
    other.push_back(0);
    EXPECT_FALSE(ed25519Verify(pub, other, sig)) << "a longer message";
    Bytes flipped = sig;
    // Byte 10 lies in R, the first half; S is altered separately below.
    flipped[10] ^= 0x40;
    EXPECT_FALSE(ed25519Verify(pub, msg, flipped));
    EXPECT_FALSE(ed25519Verify(pub, msg, Bytes(sig.begin(), sig.end() - 1))) << "63 bytes";
    // The first 64 bytes are still a valid signature, so only an exact length check refuses this
    // one.
    Bytes longer = sig;
    longer.push_back(0);
    EXPECT_FALSE(ed25519Verify(pub, msg, longer)) << "65 bytes";
  }
  // S + L verifies in a lax implementation; a strict one refuses the non-canonical form.
  const auto& v = kRfc8032[0];
  Bytes sig = unhex(v.sig);
  // L is the order of the Ed25519 base point, least significant byte first, the same order in
  // which S is stored.
  static const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  unsigned carry = 0;
  // Adds L to S byte by byte with a carry. The first step is 0x5f + 0xed = 0x14c, which stores
  // 0x4c and carries 1; the next is 0xb8 + 0xd3 + 1 = 0x18c. The sum still fits in 32 bytes, so no
  // carry is lost at the end.
  for (int i = 0; i < 32; ++i) {
    unsigned s = sig[32 + i] + L[i] + carry;
    sig[32 + i] = uint8_t(s);
    carry = s >> 8;
  }
  EXPECT_FALSE(ed25519Verify(unhex(v.pub), unhex(v.msg), sig));
}

// Signs with libgcrypt, so tests can make manifests with keys of their own.
std::string sign(const Bytes& secret, const Bytes& pub, std::string_view message) {
  // libgcrypt has to be initialised before its other functions are used.
  crypto::init();
  gcry_sexp_t key = nullptr, data = nullptr, sig = nullptr;
  // Each %b takes two arguments, an int length and a pointer. The public key q must belong to the
  // secret d.
  EXPECT_EQ(gcry_sexp_build(&key, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))", 32,
                            pub.data(), 32, secret.data()),
            0u);
  // The whole message goes in, not a digest of it, because EdDSA does the SHA-512 hashing itself.
  // The size is cast because %b reads an int.
  EXPECT_EQ(gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))", int(message.size()),
                            message.data()),
            0u);
  EXPECT_EQ(gcry_pk_sign(&sig, data, key), 0u);
  Bytes out;
  // The signature's binary form is r followed by s, so this order must stay.
  for (const char* part : {"r", "s"}) {
    gcry_sexp_t t = gcry_sexp_find_token(sig, part, 0);
    size_t n = 0;
    const char* p = gcry_sexp_nth_data(t, 1, &n);
    EXPECT_EQ(n, 32u);
    // p points into t's memory, so the bytes are copied before t is released.
    out.insert(out.end(), p, p + n);
    gcry_sexp_release(t);
  }
  gcry_sexp_release(sig);
  gcry_sexp_release(data);
  gcry_sexp_release(key);
  return encodeBase64(out);
}

// Each test gets the key pair of the second vector. pubB64 is built from pub, so pub has to be
// declared before it.
class ManifestTest : public testing::Test {
 protected:
  const Bytes secret = unhex(kRfc8032[1].secret);
  const Bytes pub = unhex(kRfc8032[1].pub);
  const std::string pubB64 = encodeBase64(pub);

  // Signs whatever the manifest holds, valid or not, and replaces any signature already there.
  // That lets a test break a field and still have a correct signature.
  Manifest signedManifest(Manifest m) {
    m.Signature = sign(secret, pub, m.SignedBytes());
    return m;
  }
  // The fingerprint is in capitals on purpose: the signed bytes hold it in lower case, so the
  // tests also cover that conversion.
  Manifest good() {
    return signedManifest({"2.1.6", "https://releases.example/Tarnlink.exe",
                           "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08", 4'194'304, "Fixes",
                           "2026-12-01", ""});
  }
};

TEST_F(ManifestTest, SignedBytesLayout) {
  Manifest m{"2.1.6", "https://h/x.exe", "ABCdef", -12, "n", "p", "s"};
  // The fields are joined by line feeds with none at the end, and the size is plain decimal even
  // when zero or negative. The notes, the publication date and the signature itself do not appear.
  EXPECT_EQ(m.SignedBytes(), "Tarnlink-release\n2.1.6\nhttps://h/x.exe\nabcdef\n-12");
  m.Size = 0;
  EXPECT_EQ(m.SignedBytes(), "Tarnlink-release\n2.1.6\nhttps://h/x.exe\nabcdef\n0");
}

TEST_F(ManifestTest, VerifiesAndCoversExactlyTheSignedFields) {
  Manifest m = good();
  EXPECT_TRUE(m.Verify(pubB64).ok()) << m.Verify(pubB64).text();

  // Notes, publication date and the letter case of the fingerprint are not covered.
  Manifest notes = m;
  notes.Notes = "other notes";
  notes.Published = "yesterday";
  EXPECT_TRUE(notes.Verify(pubB64).ok());
  Manifest lowerSha = m;
  for (char& c : lowerSha.SHA256) c = char(std::tolower(c));
  EXPECT_TRUE(lowerSha.Verify(pubB64).ok());

  std::vector<std::pair<const char*, Manifest>> changed;
  changed.push_back({"version", m});
  changed.back().second.Version = "2.1.7";
  changed.push_back({"url", m});
  changed.back().second.URL = "https://evil.example/Tarnlink.exe";
  changed.push_back({"sha256", m});
  // The first digit was 9, so this changes the value and not just its letter case. The text is
  // still 64 hexadecimal digits, so the error comes from the signature and not from the format
  // check.
  changed.back().second.SHA256[0] = 'A';
  changed.push_back({"size", m});
  changed.back().second.Size += 1;
  for (const auto& [what, c] : changed) EXPECT_EQ(c.Verify(pubB64).text(), "manifest signature is invalid") << what;
}

TEST_F(ManifestTest, ChecksInOrder) {
  Manifest sha63 = good();
  sha63.SHA256.pop_back();
  // Signed again after the damage; with the old signature the error would be about the signature
  // and not about the fingerprint.
  sha63 = signedManifest(sha63);
  Manifest shaNotHex = good();
  shaNotHex.SHA256[5] = 'g';
  shaNotHex = signedManifest(shaNotHex);
  Manifest ftp = good();
  ftp.URL = "ftp://releases.example/Tarnlink.exe";
  ftp = signedManifest(ftp);
  Manifest plainHttp = good();
  plainHttp.URL = "HTTP://releases.example/Tarnlink.exe";
  plainHttp = signedManifest(plainHttp);
  Manifest sigShort = good();
  // 63 bytes are proper base64, so decoding succeeds and the result is "invalid" rather than
  // "malformed".
  sigShort.Signature = encodeBase64(Bytes(63, 1));
  Manifest sigBad = good();
  sigBad.Signature = "not base64!";
  Manifest sigUnpadded = good();
  // 64 bytes encode to 88 characters ending in two "=", so one is now missing.
  sigUnpadded.Signature.pop_back();

  // 32 bytes encode to 44 characters with one "=". The 43 left still carry every bit of the key,
  // but the unpadded form is refused.
  const std::string key43 = pubB64.substr(0, 43);
  // The first two rows have two faults each, a bad key with a bad fingerprint or a bad signature,
  // and must report the key. An empty signature decodes to no bytes, so it is "invalid" and not
  // "malformed".
  struct Case {
    const char* what;
    Manifest m;
    std::string key;
    const char* error;  // "" for none
  } cases[] = {
      {"empty key", sha63, "", "updater public key is not configured in this build"},
      {"43-character key", sigBad, key43, "updater public key is not configured in this build"},
      {"key of 33 bytes", good(), encodeBase64(Bytes(33, 7)), "updater public key is not configured in this build"},
      {"signature not base64", sigBad, pubB64, "manifest signature is malformed"},
      {"signature without padding", sigUnpadded, pubB64, "manifest signature is malformed"},
      {"signature of 63 bytes", sigShort, pubB64, "manifest signature is invalid"},
      {"empty signature", Manifest{good().Version, good().URL, good().SHA256, 1, "", "", ""}, pubB64,
       "manifest signature is invalid"},
      {"sha256 of 63 digits", sha63, pubB64, "manifest sha256 is malformed"},
      {"sha256 not hex", shaNotHex, pubB64, "manifest sha256 is malformed"},
      {"ftp url", ftp, pubB64, "download URL must be http(s)"},
      {"plain http in capitals", plainHttp, pubB64, ""},
      {"another signer's key", good(), encodeBase64(unhex(kRfc8032[0].pub)), "manifest signature is invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.Verify(c.key).text(), c.error) << c.what;
}

TEST(ManifestJson, ReadsKnownMembersAndWritesAll) {
  auto m = parseManifest(
      R"({"version":"2.1.6","url":"https://h/x","sha256":"ab","size":123,"notes":"n","published":"p","signature":"s","extra":{}})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, (Manifest{"2.1.6", "https://h/x", "ab", 123, "n", "p", "s"}));
  EXPECT_EQ(encodeManifest(*m),
            R"({"version":"2.1.6","url":"https://h/x","sha256":"ab","size":123,"notes":"n","published":"p","signature":"s"})");
  EXPECT_EQ(parseManifest(encodeManifest(*m)), *m);
  // 18446744073709551615 is 2^64 - 1, which does not fit a signed 64-bit size and must fail rather
  // than wrap to -1.
  for (const char* bad : {R"({"version":2})", R"({"size":"12"})", R"({"size":1.5})", R"({"size":18446744073709551615})",
                          R"([])", R"({"version":"2.1.6")", ""})
    EXPECT_FALSE(parseManifest(bad)) << bad;
  // Parsing checks types, not ranges, so a negative size comes through unchanged.
  auto neg = parseManifest(R"({"size":-5})");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->Size, -5);
}

TEST(Versions, CompareAndParts) {
  // Parts compare as numbers, so 2.10 is above 2.9. Missing, empty and non-numeric parts count as
  // 0, and text from "-", "+" or a space on is ignored. Only a small "v" is skipped: "V3" starts
  // with 0 and is below "2". A number too large for 64 bits ranks below 1.
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"2.1.5", "2.1.5.0", 0},  {"2.10", "2.9", 1},        {"v2.2", "2.1.9", 1},   {"2.1.5-beta", "2.1.5", 0},
      {"2.1.6+build7", "2.1.5", 1}, {"V3", "2", -1},        {"2.1.4", "2.1.5", -1}, {" 2.1.5 ", "2.1.5", 0},
      {"2.1.5 rc1", "2.1.5", 0}, {"2..1", "2.0.1", 0},      {"2.x.1", "2.0.1", 0},  {"", "0", 0},
      {"99999999999999999999", "1", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, and equal versions stay at 0.
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(parts("v2.10.3-rc1"), (std::vector<int64_t>{2, 10, 3}));
  EXPECT_EQ(parts("V3.1"), (std::vector<int64_t>{0, 1}));
  // One "v" is taken off; the "v1" that remains is no number and gives 0.
  EXPECT_EQ(parts("vv1"), (std::vector<int64_t>{0}));
}

// The publisher's tool and our verification must agree on every byte.
TEST(SignRelease, ManifestFromTheToolVerifies) {
  namespace fs = std::filesystem;
  ASSERT_EQ(std::system("openssl version >/dev/null 2>&1"), 0) << "the openssl command is missing (scripts/bootstrap installs it)";
  fs::path dir = fs::path(TL_BINARY_DIR) / "sign-release-test";
  // A release.pem from an earlier run would make --new-key fail, so the folder starts empty.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string tool = std::string(TL_SOURCE_DIR) + "/scripts/sign-release";
  {
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // script reads it. Its size is 100000 + 3 bytes, the 100003 expected below.
    std::ofstream(dir / "Tarnlink.exe", std::ios::binary) << std::string(100000, 'M') << "end";
  }
  // Runs the script inside the test folder, so the arguments can use bare file names. It returns
  // the raw status from system, 0 for success, and the standard output without its final line
  // feeds. Errors go to err.txt, so they cannot mix with the printed key.
  auto run = [&](const std::string& args) {
    std::string cmd = "cd '" + dir.string() + "' && '" + tool + "' " + args + " > out.txt 2> err.txt";
    int rc = std::system(cmd.c_str());
    std::ifstream f(dir / "out.txt");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string out = ss.str();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return std::pair{rc, out};
  };
  auto [rcKey, pubB64] = run("--new-key release.pem");
  ASSERT_EQ(rcKey, 0);
  EXPECT_EQ(pubB64.size(), 44u);
  EXPECT_EQ(pubB64.back(), '=');
  auto [rcSign, printed] =
      run("--key release.pem --file Tarnlink.exe --url https://releases.example/v2.1.6/Tarnlink.exe --version 2.1.6 "
          "--notes 'Faster file transfer' --out latest.json");
  ASSERT_EQ(rcSign, 0);
  // Signing prints the public key that belongs to the key file, the same text that --new-key
  // printed.
  EXPECT_EQ(printed, pubB64);

  std::ifstream f(dir / "latest.json");
  std::stringstream ss;
  ss << f.rdbuf();
  auto m = parseManifest(ss.str());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "2.1.6");
  EXPECT_EQ(m->Size, 100003);
  EXPECT_EQ(m->Notes, "Faster file transfer");
  EXPECT_TRUE(m->Verify(pubB64).ok()) << m->Verify(pubB64).text();

  Manifest notes = *m;
  notes.Notes = "changed";
  EXPECT_TRUE(notes.Verify(pubB64).ok());
  Manifest version = *m;
  version.Version = "2.1.7";
  EXPECT_EQ(version.Verify(pubB64).text(), "manifest signature is invalid");
  Manifest size = *m;
  size.Size = 100002;
  EXPECT_EQ(size.Verify(pubB64).text(), "manifest signature is invalid");

  // A key that exists already is never overwritten.
  EXPECT_NE(run("--new-key release.pem").first, 0);
  // After the refused attempt the key file still yields the first public key, so it was left as it
  // was.
  EXPECT_EQ(run("--public-key release.pem").second, pubB64);
}

}  // namespace
}  // namespace tarnlink::update
