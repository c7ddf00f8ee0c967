// The fixed install locations, path cleaning and the per-user installation test.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os.hpp"
#include "platform/system.hpp"

namespace tarnlink::sys {

namespace {

constexpr char kSep = os::isWindows() ? '\\' : '/';

bool isSep(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

// Joins the parts that remain after "." and ".." are resolved. `rooted` paths cannot climb above
// their root; relative ones keep leading "..".
std::string cleanParts(std::string_view rest, bool windows, bool rooted, char sep) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j], windows)) ++j;
    std::string_view part = rest.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? std::string(1, sep) : std::string();
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  return out;
}

std::string env(const char* name) { return os::getEnv(name).value_or(""); }

// Simple case folding of one code point: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic.
uint32_t fold(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Pairs are (even upper, odd lower) from U+0100 to U+0137 and U+014A to U+0177, and
    // (odd upper, even lower) from U+0139 to U+0148 and U+0179 to U+017E.
    bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c == 0x178) return 0xFF;
    if (oddUpper) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

uint32_t decode(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) {
    ++i;
    return b0;
  }
  uint32_t cp = b0 & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

}  // namespace

std::string cleanWindowsPath(std::string_view path) {
  // Volume: "C:" or "\\server\share" (either separator).
  std::string volume;
  std::string_view rest = path;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    volume = std::string(path.substr(0, 2));
    rest = path.substr(2);
  } else if (path.size() > 2 && isSep(path[0], true) && isSep(path[1], true) && !isSep(path[2], true)) {
    size_t server = 2;
    while (server < path.size() && !isSep(path[server], true)) ++server;
    size_t share = server + 1;
    while (share < path.size() && !isSep(path[share], true)) ++share;
    if (server < path.size() && share > server + 1) {
      volume = "\\\\" + std::string(path.substr(2, server - 2)) + "\\" +
               std::string(path.substr(server + 1, share - server - 1));
      rest = path.substr(share);
      // A UNC share is always rooted; its root keeps the separator, as C:\ does, so that
      // \\s\sh and \\s\sh\ clean alike.
      return volume + cleanParts(rest, true, true, '\\');
    }
  }
  bool rooted = !rest.empty() && isSep(rest[0], true);
  std::string tail = cleanParts(rest, true, rooted, '\\');
  if (tail.empty() && volume.empty()) return ".";
  return volume + tail;
}

std::string cleanPosixPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::string out = cleanParts(path, false, rooted, '/');
  return out.empty() ? "." : out;
}

std::string cleanPath(std::string_view path) {
  return os::isWindows() ? cleanWindowsPath(path) : cleanPosixPath(path);
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += kSep;
    out += p;
  }
  return out.empty() ? std::string() : cleanPath(out);
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (fold(decode(a, i)) != fold(decode(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

bool samePath(std::string_view a, std::string_view b) { return equalFold(cleanPath(a), cleanPath(b)); }

std::string serviceInstallDir() {
  std::string base = env("ProgramW6432");
  if (base.empty()) base = env("ProgramFiles");
  return joinPath({base, "Tarnlink"});
}

std::string serviceExe() { return joinPath({serviceInstallDir(), "Tarnlink.exe"}); }

std::string installDir() { return joinPath({env("LOCALAPPDATA"), "Programs", "Tarnlink"}); }

std::string installedExe() { return joinPath({installDir(), "Tarnlink.exe"}); }

std::string startMenuShortcut() {
  return joinPath({env("APPDATA"), "Microsoft", "Windows", "Start Menu", "Programs", "Tarnlink.lnk"});
}

std::string allUsersShortcut() {
  return joinPath({env("ProgramData"), "Microsoft", "Windows", "Start Menu", "Programs", "Tarnlink.lnk"});
}

bool installed() { return samePath(os::programFilePath(), installedExe()); }

}  // namespace tarnlink::sys
