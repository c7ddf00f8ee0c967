#include "proto/paths.hpp"

#include <algorithm>
#include <array>

namespace tarnlink::proto {

bool isReservedName(std::string_view segment) {
  std::string stem(segment.substr(0, segment.find('.')));
  // The system ignores spaces between a device name and its extension: "nul .txt" is NUL.
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  // Windows also opens the console through these two names.
  if (stem == "CONIN$" || stem == "CONOUT$") return true;
  if (stem.size() >= 4 && (stem.starts_with("COM") || stem.starts_with("LPT"))) {
    std::string_view num = std::string_view(stem).substr(3);
    if (num.size() == 1 && num[0] >= '1' && num[0] <= '9') return true;
    // The superscript digits 1, 2 and 3 (U+00B9, U+00B2, U+00B3) count as port numbers too.
    if (num == "\xC2\xB9" || num == "\xC2\xB2" || num == "\xC2\xB3") return true;
  }
  return false;
}

bool hasBidiControl(std::string_view s) {
  // U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069 in UTF-8: the marks, embeddings,
  // overrides and isolates that change the order in which a name is shown.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xD8 && b1 == 0x9C) return true;
    if (b0 != 0xE2 || i + 2 >= s.size()) continue;
    auto b2 = static_cast<unsigned char>(s[i + 2]);
    if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) return true;
    if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return true;
  }
  return false;
}

Result<std::vector<std::string>> SafeRelPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return fail("bad path length");
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.front() == '/') return fail("absolute path");
  std::vector<std::string> segs;
  size_t start = 0;
  while (true) {
    size_t end = p.find('/', start);
    std::string_view seg = std::string_view(p).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return fail("bad path segment");
    if (seg.find_first_of(std::string_view(":*?\"<>|\0", 8)) != std::string_view::npos)
      return fail("bad character in name");
    // A byte below 32 is always a character of its own in UTF-8 (never part of a longer sequence),
    // and bytes that do not decode count as a harmless replacement character.
    if (std::any_of(seg.begin(), seg.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }))
      return fail("control character in name");
    // "x\u202Etxt.exe" is shown as "xexe.txt": a program dressed as a document.
    if (hasBidiControl(seg)) return fail("bidirectional control in name");
    if (seg.back() == '.' || seg.back() == ' ') return fail("name ends with dot or space");
    if (isReservedName(seg)) return fail("reserved device name");
    segs.emplace_back(seg);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return segs;
}

}  // namespace tarnlink::proto
