// File names as the build's file system compares them: ignoring letter case on Windows, exactly
// natively. Both test binaries run this one table (the Windows one under Wine).
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/os.hpp"

namespace tarnlink::platform {
namespace {

TEST(FileNames, LetterCaseCountsOnlyNatively) {
  struct Case {
    const char* name;
    const char* prefix;
    bool onWindows, natively;
  } cases[] = {
      {"Tarnlink.exe.old", "Tarnlink.exe.old", true, true},
      {"Tarnlink.exe.old3", "Tarnlink.exe.old", true, true},
      {"TARNLINK.EXE.OLD2", "Tarnlink.exe.old", true, false},
      {"Tarnlink.exe.OLD", "Tarnlink.exe.old", true, false},
      {"tarnlink.exe.Old", "Tarnlink.exe.old", true, false},
      {"Tarnlink.exe", "Tarnlink.exe.old", false, false},
      {"Tarnlink.ex_.old", "Tarnlink.exe.old", false, false},
      {"", "x", false, false},
      {"anything", "", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fileNameStartsWith(c.name, c.prefix), os::isWindows() ? c.onWindows : c.natively)
        << c.name << " / " << c.prefix;

  struct Key {
    const char* path;
    const char* onWindows;
  } keys[] = {
      {"C:\\Users\\U\\Downloads\\Tarnlink\\Report.PDF", "c:\\users\\u\\downloads\\tarnlink\\report.pdf"},
      {"/home/U/Report.PDF.tlpart", "/home/u/report.pdf.tlpart"},
  };
  for (const auto& k : keys) EXPECT_EQ(fileNameKey(k.path), os::isWindows() ? k.onWindows : k.path) << k.path;
  EXPECT_EQ(fileNameKey("C:\\A\\b") == fileNameKey("c:\\a\\B"), os::isWindows());
}

}  // namespace
}  // namespace tarnlink::platform
