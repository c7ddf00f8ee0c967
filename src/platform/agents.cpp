#include "platform/agents.hpp"

namespace tarnlink::platform {

const Error ErrServiceHostRunning("another service host is running");

std::string agentCommandLine(const std::string& program, const std::string& desktop) {
  return "\"" + program + "\" --agent --desktop " + desktop;
}

std::string agentDesktopPath(const std::string& desktop) { return "winsta0\\" + desktop; }

}  // namespace tarnlink::platform
