// The headless build's files: the real file system of the machine, the node's user as the
// signed-in user, and a record of the folders that would have been opened. Tests set the
// Downloads folder, whether anyone is signed in, and read which file operations ran without the
// signed-in user's identity.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.hpp"
#include "platform/files.hpp"

namespace tarnlink::platform::headless {

class HeadlessFiles : public Files {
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

  // The Downloads folder to report ("" = $HOME/Downloads).
  void setDownloads(std::string path);
  // Whether a user is signed in (default yes); when not, the console user's Downloads folder is
  // unknown and impersonation fails.
  void setSignedIn(bool on);
  // Folders shown with openFolder, with their selected items.
  std::vector<std::pair<std::string, std::vector<std::string>>> opened() const;
  // File-system operations made by a thread that was not impersonating the signed-in user.
  int opsAsSelf() const;
  // File-system operations made while impersonating.
  int opsAsUser() const;

 private:
  void noteOp();
  mutable base::Mutex mu_;
  std::string downloads_ GUARDED_BY(mu_);
  bool signedIn_ GUARDED_BY(mu_) = true;
  std::vector<std::pair<std::string, std::vector<std::string>>> opened_ GUARDED_BY(mu_);
  int opsAsSelf_ GUARDED_BY(mu_) = 0;
  int opsAsUser_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarnlink::platform::headless
