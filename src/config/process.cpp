#include "config/process.hpp"

#include "base/path.hpp"
#include "config/config.hpp"

namespace tarnlink::config {
namespace {

struct ProcessValues {
  std::string bootID = randomHex(6);
  std::string dashboardToken = randomHex(16);
  std::chrono::system_clock::time_point startTime = std::chrono::system_clock::now();
};

// Made on first use; the object below makes that use happen while the process starts, before main.
const ProcessValues& values() {
  static const ProcessValues v;
  return v;
}
[[maybe_unused]] const ProcessValues& gMadeAtStart = values();

}  // namespace

const std::string& bootID() { return values().bootID; }
const std::string& dashboardToken() { return values().dashboardToken; }
std::chrono::system_clock::time_point startTime() { return values().startTime; }

}  // namespace tarnlink::config
