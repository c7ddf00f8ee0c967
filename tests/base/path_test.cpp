#include "base/path.hpp"

#include <gtest/gtest.h>

namespace tarnlink {
namespace {

TEST(Paths, WindowsCleaning) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\Program Files\\Tarnlink\\", "C:\\Program Files\\Tarnlink"},
      {"C:/Users/Ann//AppData/./Local/Programs/../Programs/Tarnlink/Tarnlink.exe",
       "C:\\Users\\Ann\\AppData\\Local\\Programs\\Tarnlink\\Tarnlink.exe"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"C:\\", "C:\\"},
      {"c:", "c:"},
      {"\\\\server\\share\\a\\..\\b\\", "\\\\server\\share\\b"},
      // A share's root keeps its separator, as C:\ does, however it was written.
      {"//server/share", "\\\\server\\share\\"},
      {"\\\\server\\share\\", "\\\\server\\share\\"},
      {"\\\\server\\share\\a\\..", "\\\\server\\share\\"},
      {"a\\..\\..\\b", "..\\b"},
      {"", "."},
      {".\\", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanWindowsPath(c.in), c.out) << c.in;
}

TEST(Paths, PosixCleaning) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/home//ann/./x/../Tarnlink/", "/home/ann/Tarnlink"},
      {"/../x", "/x"},
      {"/", "/"},
      {"a/../../b", "../b"},
      {"", "."},
      {"a\\b", "a\\b"},  // a backslash is part of a name here
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPosixPath(c.in), c.out) << c.in;
}

TEST(Paths, Joining) {
  const char s = pathSeparator();
  auto native = [&](std::string p) {
    for (char& c : p)
      if (c == '/') c = s;
    return p;
  };
  struct Case {
    std::string a, b, c, out;
  } cases[] = {
      {"/data", "Tarnlink", "config.json", "/data/Tarnlink/config.json"},
      {"/data/", "Tarnlink", "", "/data/Tarnlink"},        // a trailing separator is not doubled
      {"", "Tarnlink", "config.json", "Tarnlink/config.json"},  // empty parts are left out
      {"/data", "./Tarnlink", "", "/data/Tarnlink"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath({c.a, c.b, c.c}), native(c.out)) << c.a << " + " << c.b << " + " << c.c;
}

// One rule for "is this path rooted", by build. The install folder check used it as it stands;
// the tray helper once took "/x" and "1:\\" as rooted on Windows too, and the tool search on PATH
// refused "//server" there.
TEST(Paths, AbsoluteByBuild) {
  struct Case {
    const char* path;
    bool windows, posix;
  } cases[] = {
      {"C:\\Tarnlink", true, false},
      {"c:/Tarnlink", true, false},
      {"C:\\", true, false},
      {"C:", false, false},         // the current folder of drive C
      {"C:Tarnlink", false, false},
      {"1:\\x", false, false},      // not a drive letter
      {"\\\\server\\share", true, false},
      {"//server/share", true, true},
      {"\\/server", true, false},
      {"\\\\?\\C:\\x", true, false},
      {"\\\\", false, false},
      {"\\x", false, false},          // the root of the current drive
      {"/", false, true},
      {"/usr/bin", false, true},
      {"usr/bin", false, false},
      {"./x", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAbsoluteWindowsPath(c.path), c.windows) << c.path;
    EXPECT_EQ(isAbsolutePosixPath(c.path), c.posix) << c.path;
#ifdef _WIN32
    EXPECT_EQ(isAbsolutePath(c.path), c.windows) << c.path;
#else
    EXPECT_EQ(isAbsolutePath(c.path), c.posix) << c.path;
#endif
  }
}

TEST(ProgramFile, OldSuffixIsCut) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\Program Files\\Tarnlink\\Tarnlink.exe", "C:\\Program Files\\Tarnlink\\Tarnlink.exe"},
      {"C:\\Tarnlink\\Tarnlink.exe.old", "C:\\Tarnlink\\Tarnlink.exe"},
      {"C:\\Tarnlink\\Tarnlink.EXE.OLD", "C:\\Tarnlink\\Tarnlink.EXE"},
      {"C:\\Tarnlink\\Tarnlink.exe.old.1234", "C:\\Tarnlink\\Tarnlink.exe"},
      {".exe.old", ".exe.old"},  // only after the first character
      {"a.exe.old", "a.exe"},
      {"/usr/bin/tarnlink", "/usr/bin/tarnlink"},
  };
  for (auto& tc : cases) EXPECT_EQ(withoutOldSuffix(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace tarnlink
