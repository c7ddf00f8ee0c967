#include "base/path.hpp"

#include <vector>

#include "base/text.hpp"

namespace tarnlink {

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif
constexpr char kSep = kWindows ? '\\' : '/';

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

}  // namespace

char pathSeparator() { return kSep; }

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
  return kWindows ? cleanWindowsPath(path) : cleanPosixPath(path);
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

bool isAbsoluteWindowsPath(std::string_view p) {
  const bool drive = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
                     isSep(p[2], true);
  const bool unc = p.size() >= 3 && isSep(p[0], true) && isSep(p[1], true);
  return drive || unc;
}

bool isAbsolutePosixPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

bool isAbsolutePath(std::string_view p) { return kWindows ? isAbsoluteWindowsPath(p) : isAbsolutePosixPath(p); }

bool samePath(std::string_view a, std::string_view b) { return equalFold(cleanPath(a), cleanPath(b)); }

std::string withoutOldSuffix(std::string_view path) {
  const std::string lower = asciiLower(path);
  auto at = lower.find(".exe.old");
  if (at != std::string::npos && at > 0) return std::string(path.substr(0, at + 4));
  return std::string(path);
}

}  // namespace tarnlink
