#include "platform/files.hpp"

#include "base/text.hpp"
#include "platform/os.hpp"
#include "platform/system.hpp"

namespace tarnlink::platform {

const Error ErrFileExists("file exists");
const Error ErrNobodySignedIn("nobody is signed in on this PC");

Result<std::string> Files::readFile(const std::string& path) { return os::readFile(path); }
Error Files::writePrivateFile(const std::string& path, std::string_view data) {
  return os::writePrivateFile(path, data);
}
Error Files::replaceFile(const std::string& from, const std::string& to) { return os::replaceFile(from, to); }
Error Files::makePrivateDirs(const std::string& path) { return os::makePrivateDirs(path); }
Error Files::checkWritableFolder(const std::string& path) { return os::checkWritableFolder(path); }
std::string Files::resolvedPath(const std::string& path) { return os::resolvedPath(path); }

FileKind windowsFileKind(uint32_t attributes, uint32_t reparseTag) {
  constexpr uint32_t kDirectory = 0x10, kDevice = 0x40, kReparsePoint = 0x400;
  constexpr uint32_t kNameSurrogate = 0x20000000;  // the tag's bit for "names another item"
  constexpr uint32_t kSpecialTags[] = {
      0x80000023,  // a socket (AF_UNIX)
      0x80000024,  // a pipe of the Linux subsystem
      0x80000025,  // its character devices
      0x80000026,  // and block devices
  };
  if (attributes & kReparsePoint) {
    if (reparseTag & kNameSurrogate) return FileKind::Link;
    for (uint32_t t : kSpecialTags)
      if (reparseTag == t) return FileKind::Other;
  }
  if (attributes & kDirectory) return FileKind::Dir;
  if (attributes & kDevice) return FileKind::Other;
  return FileKind::File;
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

bool fileNameStartsWith(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  std::string_view head = name.substr(0, prefix.size());
  return os::isWindows() ? equalFold(head, prefix) : head == prefix;
}

std::string fileNameKey(std::string_view path) {
  return os::isWindows() ? asciiLower(path) : std::string(path);
}

}  // namespace tarnlink::platform
