// Which Windows items a folder walk treats as files, folders, links or special items.
#include "platform/files.hpp"

#include <gtest/gtest.h>

namespace tarnlink::platform {
namespace {

TEST(WindowsFileKind, OnlyNameSurrogateReparsePointsAreLinks) {
  constexpr uint32_t kDir = 0x10, kDevice = 0x40, kArchive = 0x20, kReparse = 0x400, kOffline = 0x1000,
                     kRecallOnData = 0x400000, kSparse = 0x200;
  struct Case {
    const char* what;
    uint32_t attributes, tag;
    FileKind want;
  } cases[] = {
      {"plain file", kArchive, 0, FileKind::File},
      {"plain folder", kDir, 0, FileKind::Dir},
      {"device", kDevice, 0, FileKind::Other},
      {"symbolic link to a file", kArchive | kReparse, 0xA000000C, FileKind::Link},
      {"symbolic link to a folder", kDir | kReparse, 0xA000000C, FileKind::Link},
      {"junction", kDir | kReparse, 0xA0000003, FileKind::Link},
      {"Linux subsystem link", kReparse, 0xA000001D, FileKind::Link},
      {"cloud placeholder file", kArchive | kReparse | kOffline | kRecallOnData, 0x9000001A, FileKind::File},
      {"cloud placeholder folder", kDir | kReparse, 0x9000701A, FileKind::Dir},
      {"deduplicated file", kArchive | kReparse | kSparse, 0x80000013, FileKind::File},
      {"compressed system file", kArchive | kReparse, 0x80000017, FileKind::File},
      {"Linux subsystem socket", kReparse, 0x80000023, FileKind::Other},
      {"Linux subsystem pipe", kReparse, 0x80000024, FileKind::Other},
      {"Linux subsystem character device", kReparse, 0x80000025, FileKind::Other},
      {"Linux subsystem block device", kReparse, 0x80000026, FileKind::Other},
      // The tag only counts on a reparse point.
      {"file with a stray tag", kArchive, 0xA000000C, FileKind::File},
  };
  for (const Case& c : cases) EXPECT_EQ(windowsFileKind(c.attributes, c.tag), c.want) << c.what;
}

}  // namespace
}  // namespace tarnlink::platform
