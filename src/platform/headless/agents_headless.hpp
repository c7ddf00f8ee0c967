// Agents of the native build. The supervisor's agents are child processes "<program> --agent
// --desktop <name>"; the stop event is the file "agent-stop" of the machine data folder (its
// content "1" while signalled, "0" otherwise), and the input desktop is named by the file
// "input-desktop" there ("Default" when it is absent), so a native test can lock the "screen" of a
// real agent.
#pragma once

#include <optional>
#include <string>

#include "base/thread_annotations.hpp"
#include "platform/agents.hpp"

namespace tarnlink::platform::headless {

class HeadlessAgentSide : public AgentSide {
 public:
  explicit HeadlessAgentSide(std::string folder) : folder_(std::move(folder)) {}
  std::string inputDesktopName() override;
  std::unique_ptr<StopEvent> openStopEvent() override;
  // Tests in one process: the name read from now on (nullopt: the file again).
  void setInputDesktop(std::optional<std::string> name);
  // How many times the input desktop has been read.
  int reads() const;

 private:
  const std::string folder_;
  mutable base::Mutex mu_;
  std::optional<std::string> name_ GUARDED_BY(mu_);
  int reads_ GUARDED_BY(mu_) = 0;
};

// The stop event's file in `folder`.
std::string stopEventFile(const std::string& folder);
// The input desktop's file in `folder`.
std::string inputDesktopFile(const std::string& folder);

}  // namespace tarnlink::platform::headless
