// The protocol and manifest code on the Windows build: MinGW's static libgcrypt must give the same
// keys, frames and signature checks as the native build (the vectors were computed in Python).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>

#include "base/bufstream.hpp"
#include "base/pipe.hpp"
#include "proto/frame_vectors.hpp"
#include "proto/paths.hpp"
#include "proto/session.hpp"
#include "update/manifest.hpp"

namespace tarnlink {
namespace {

using Bytes = std::vector<std::byte>;

void fixedServerRandom(std::span<std::byte> out) { std::memcpy(out.data(), kVecServerRandom, out.size()); }

TEST(ProtoWin32, HandshakeAndFramesMatchTheVectors) {
  proto::Key master = proto::DeriveMaster(kVecSecurityKey);
  ASSERT_EQ(std::memcmp(master.data(), kVecMaster, 32), 0);
  // An empty key (a hand-edited settings file) must derive, not stop the program.
  proto::Key empty = proto::DeriveMaster("");
  EXPECT_NE(std::memcmp(empty.data(), master.data(), 32), 0);

  auto [a, b] = makePipe();
  std::shared_ptr<PipeEnd> dialler = std::move(a), acceptor = std::move(b);
  Bytes segment{std::byte{'T'}, std::byte{'N'}, std::byte{'L'}, std::byte{'K'}, std::byte{1}};
  auto cr = std::as_bytes(std::span(kVecClientRandom));
  auto frames = std::as_bytes(std::span(kVecFramesC2S));
  segment.insert(segment.end(), cr.begin(), cr.end());
  segment.insert(segment.end(), frames.begin(), frames.end());
  ASSERT_TRUE(dialler->write(segment).ok());

  auto reader = std::make_shared<BufferedStream>(acceptor);
  ASSERT_TRUE(reader->peek(4));
  reader->discard(4);
  auto srv = proto::ServerHandshake(acceptor, reader, master, &fixedServerRandom);
  ASSERT_TRUE(srv) << srv.error().text();
  auto m = (*srv)->Recv();
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->size(), sizeof(kVecMove));
  EXPECT_EQ(std::memcmp(m->data(), kVecMove, sizeof(kVecMove)), 0);
  ASSERT_TRUE((*srv)->Recv());
}

TEST(ProtoWin32, LiveHandshakeAndKeyMismatch) {
  for (bool sameKey : {true, false}) {
    auto [a, b] = makePipe();
    std::shared_ptr<PipeEnd> ca = std::move(a), cb = std::move(b);
    proto::Key k1 = proto::DeriveMaster("AAAA-BBBB-CCCC-DDDD");
    proto::Key k2 = sameKey ? k1 : proto::DeriveMaster("AAAA-BBBB-CCCC-XXXX");
    auto fut = std::async(std::launch::async, [&] { return proto::ClientHandshake(ca, k1); });
    auto reader = std::make_shared<BufferedStream>(cb);
    ASSERT_TRUE(reader->peek(4));
    reader->discard(4);
    auto srv = proto::ServerHandshake(cb, reader, k2);
    ASSERT_TRUE(srv) << srv.error().text();
    auto cli = fut.get();
    ASSERT_TRUE(cli) << cli.error().text();
    ASSERT_TRUE((*cli)->Send(std::string_view("hello over wine")).ok());
    auto r = (*srv)->Recv();
    if (sameKey) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data()), r->size()), "hello over wine");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(proto::ErrKeyMismatch));
    }
  }
}

TEST(ProtoWin32, ManifestVerifies) {
  // Signed in Python with the key of RFC 8032's second test vector.
  update::Manifest m{"2.1.6", "https://releases.example/Tarnlink.exe",
                     "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08", 4194304, "notes", "",
                     "Wr4rIUlGYQxR7wlQx4u3xDBETpIsaRC63lPtZ5UMxOEew32yH3l2QrGo1NgAyMUspuQKgzfgeB8F943KICH1Dw=="};
  const std::string pub = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
  EXPECT_TRUE(m.Verify(pub).ok()) << m.Verify(pub).text();
  m.Size = 4194305;
  EXPECT_EQ(m.Verify(pub).text(), "manifest signature is invalid");
}

// Names that the system opens as a device instead of a file in the folder: writing to them leaves
// no file behind. Every such name must fail the path check of received files.
TEST(ProtoWin32, NamesThatOpenADeviceFailThePathCheck) {
  wchar_t tmp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
  std::wstring dir = std::wstring(tmp) + L"tl-devnames-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(dir.c_str(), nullptr);
  for (const char* name : {"NUL.txt", "nul .txt", "NUL  .tar.gz", "nul"}) {
    SCOPED_TRACE(name);
    std::wstring path = dir + L"\\" + std::wstring(name, name + std::strlen(name));
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(h, "x", 1, &put, nullptr));
    CloseHandle(h);
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW((dir + L"\\*.*").c_str(), &fd);
    int files = 0;
    if (f != INVALID_HANDLE_VALUE) {
      do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++files;
      } while (FindNextFileW(f, &fd));
      FindClose(f);
    }
    EXPECT_EQ(files, 0) << "the name opened a file, not the device";
    auto r = proto::SafeRelPath(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "reserved device name");
  }
  RemoveDirectoryW(dir.c_str());
}

}  // namespace
}  // namespace tarnlink
