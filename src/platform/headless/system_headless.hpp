// The native build's locations: the folder variables of the environment and the running program
// file, unless a test has set others. The native node never installs itself.
#pragma once

#include <optional>
#include <string>

#include "base/thread_annotations.hpp"
#include "platform/system.hpp"

namespace tarnlink::sys::headless {

class HeadlessLocations final : public Locations {
 public:
  FolderVariables folderVariables() override;
  std::string programFile() override;
  bool offersInstallation() override { return false; }
  // The headless node has no sign-in start entry (its registry is in memory), no Start menu and no
  // file manager menu; tests may set others.
  DesktopOffers desktopOffers() override;
  std::string machineDataDir() override;
  void setDesktopOffers(DesktopOffers o);

  // From now on these folder variables and this program file instead of the process's own.
  void setFolderVariables(FolderVariables v);
  void setProgramFile(std::string path);

 private:
  base::Mutex mu_;
  std::optional<FolderVariables> vars_ GUARDED_BY(mu_);
  std::optional<std::string> program_ GUARDED_BY(mu_);
  DesktopOffers offers_ GUARDED_BY(mu_);
};

}  // namespace tarnlink::sys::headless
