// The Windows files: known folders through the shell (for the console user through that user's
// token), impersonation of the console user, Explorer for showing a folder, and the file system
// through CreateFileW and friends with long-path names ("\\?\").
#pragma once

#include "platform/files.hpp"

namespace tarnlink::platform::win32 {

class Win32Files : public Files {
 public:
  std::string userDownloads(bool consoleUser) override;
  Result<std::function<void()>> impersonateConsoleUser() override;
  void openFolder(const std::string& folder, const std::vector<std::string>& items) override;

  Result<FileInfo> stat(const std::string& path, bool followLink) override;
  Result<std::vector<DirItem>> list(const std::string& dir) override;
  Result<std::unique_ptr<FileReader>> openRead(const std::string& path) override;
  Result<std::unique_ptr<FileWriter>> createFile(const std::string& path, bool exclusive) override;
  Error makeDir(const std::string& path) override;
  Error makeDirs(const std::string& path) override;
  Error rename(const std::string& from, const std::string& to, bool replace) override;
  Error removeFile(const std::string& path) override;
  Error copyMode(const std::string& from, const std::string& to) override;
};

// The name to hand to the wide file functions: "\\?\C:\..." or "\\?\UNC\server\share\..." for
// absolute paths (so paths longer than 260 characters work), "/" turned into "\"; other paths
// unchanged apart from the separators.
std::wstring fileName(const std::string& path);

}  // namespace tarnlink::platform::win32
