// File names as the Windows file system compares them: letter case does not count.
#include <gtest/gtest.h>

#include "platform/files.hpp"

namespace tarnlink::platform {
namespace {

TEST(WindowsFileNames, LetterCaseDoesNotCount) {
  struct Case {
    const char* name;
    const char* prefix;
    bool starts;
  } cases[] = {
      {"Tarnlink.exe.old", "Tarnlink.exe.old", true},
      {"TARNLINK.EXE.OLD2", "Tarnlink.exe.old", true},
      {"tarnlink.exe.Old", "Tarnlink.exe.old", true},
      {"Tarnlink.exe", "Tarnlink.exe.old", false},
      {"Tarnlink.ex_.old", "Tarnlink.exe.old", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fileNameStartsWith(c.name, c.prefix), c.starts) << c.name << " / " << c.prefix;
  EXPECT_EQ(fileNameKey("C:\\Users\\U\\Downloads\\Tarnlink\\Report.PDF"), "c:\\users\\u\\downloads\\tarnlink\\report.pdf");
  EXPECT_EQ(fileNameKey("C:\\A\\b"), fileNameKey("c:\\a\\B"));
}

}  // namespace
}  // namespace tarnlink::platform
