// The native build's locations: the folder variables of the environment and the running program
// file, unless a test has set others. The native node never installs itself.
#pragma once

#include <mutex>
#include <optional>
#include <string>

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
  void setDesktopOffers(DesktopOffers o);

  // From now on these folder variables and this program file instead of the process's own.
  void setFolderVariables(FolderVariables v);
  void setProgramFile(std::string path);

 private:
  std::mutex mu_;
  std::optional<FolderVariables> vars_;
  std::optional<std::string> program_;
  DesktopOffers offers_;
};

}  // namespace tarnlink::sys::headless
