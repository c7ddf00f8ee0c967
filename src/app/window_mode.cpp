#include "app/desktop_modes.hpp"
#include "platform/helpers.hpp"

namespace tarnlink::app {

int runSettingsWindow(const Args& args, platform::Platform& plat) {
  platform::SettingsWindowOptions o;
  o.url = args.value("--window");
  o.wait = args.has("--wait");
  return plat.helpers->runSettingsWindow(o);
}

}  // namespace tarnlink::app
