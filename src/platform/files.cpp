#include "platform/files.hpp"

#include "platform/os.hpp"

namespace tarnlink::platform {

const Error ErrFileExists("file exists");
const Error ErrNoSuchFile("file does not exist");
const Error ErrNobodySignedIn("nobody is signed in on this PC");

char pathSeparator() { return os::isWindows() ? '\\' : '/'; }

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  char last = dir.back();
  if (last == '/' || (os::isWindows() && last == '\\')) return dir + name;
  return dir + pathSeparator() + name;
}

std::string baseName(const std::string& path) {
  auto isSep = [](char c) { return c == '/' || (os::isWindows() && c == '\\'); };
  size_t end = path.size();
  while (end > 1 && isSep(path[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !isSep(path[start - 1])) --start;
  if (start == end) return path.substr(0, end);  // "/" alone
  return path.substr(start, end - start);
}

}  // namespace tarnlink::platform
