// File names as the build's file system compares them (natively: exactly, letter case counts).
#include <gtest/gtest.h>

#include "platform/files.hpp"

namespace tarnlink::platform {
namespace {

TEST(FileNames, NativeNamesCompareExactly) {
  struct Case {
    const char* name;
    const char* prefix;
    bool starts;
  } cases[] = {
      {"Tarnlink.exe.old", "Tarnlink.exe.old", true},
      {"Tarnlink.exe.old3", "Tarnlink.exe.old", true},
      {"Tarnlink.exe.OLD", "Tarnlink.exe.old", false},
      {"tarnlink.exe.old", "Tarnlink.exe.old", false},
      {"Tarnlink.exe", "Tarnlink.exe.old", false},
      {"", "x", false},
      {"anything", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fileNameStartsWith(c.name, c.prefix), c.starts) << c.name << " / " << c.prefix;
  EXPECT_EQ(fileNameKey("/home/U/Report.PDF.tlpart"), "/home/U/Report.PDF.tlpart");
  EXPECT_NE(fileNameKey("/a/B"), fileNameKey("/a/b"));
}

}  // namespace
}  // namespace tarnlink::platform
