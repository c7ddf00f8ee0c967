// The program of this build, for tests that start it as a process of its own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarnlink::testkit {

#ifdef _WIN32
// This build's folder: $TL_WIN_BUILD, else the tree's default Windows build; a Linux path as Wine
// reaches it (through drive Z:).
inline std::filesystem::path buildDir() {
  std::string build;
  if (const char* b = std::getenv("TL_WIN_BUILD"); b && *b) {
    build = b;
  } else {
    std::string here = __FILE__;  // <root>/tests/common/program_file.hpp
    build = here.substr(0, here.rfind("/tests/")) + "/build/windows";
  }
  if (!build.empty() && build[0] == '/') build = "Z:" + build;
  return std::filesystem::path(build);
}
inline std::filesystem::path programFile() { return buildDir() / "src" / "app" / "Tarnlink.exe"; }
#else
// The native program beside this build's tests (TL_BINARY_DIR: the build folder, set for each test
// program).
inline std::filesystem::path programFile() { return std::filesystem::path(TL_BINARY_DIR) / "src" / "app" / "tarnlink"; }
#endif

}  // namespace tarnlink::testkit
