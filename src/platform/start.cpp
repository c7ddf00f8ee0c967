#include "platform/start.hpp"

#include "platform/os.hpp"

namespace tarnlink::platform {

std::vector<std::string> beginProcess(int argc, char** argv) {
  os::setDPIAware();
  os::returnLargeBlocks();
  return os::programArgs(argc, argv);
}

}  // namespace tarnlink::platform
