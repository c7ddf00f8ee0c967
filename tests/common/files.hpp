// Whole-file reads and writes for tests (bytes as they are, no line-end translation).
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tarnlink::testkit {

// The whole content of `p`; "" when it cannot be read, also when a read fails half-way (the stream
// then throws: a /proc entry whose process ends while it is read, on a busy machine).
inline std::string readFile(const std::filesystem::path& p) {
  try {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return {};
  }
}

// Creates or replaces `p` with `data`, creating its folder first.
inline void writeFile(const std::filesystem::path& p, std::string_view data) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace tarnlink::testkit
