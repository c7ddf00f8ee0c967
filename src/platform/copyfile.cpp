// Replacing a file that may be held open for a while (a program file that is still running or
// being scanned): copy beside it, then rename over it with retries.
#include <thread>

#include "platform/os.hpp"
#include "platform/system.hpp"
#include "platform/system_detail.hpp"

namespace tarnlink::sys {

Error copyFileWithRetry(const std::string& source, const std::string& destination, int attempts,
                        std::chrono::milliseconds pause) {
  const std::string tmp = destination + ".tmp";
  if (Error e = detail::copyContents(source, tmp); e.failed()) {
    detail::removeFile(tmp);
    return e;
  }
  Error last;
  for (int i = 0; i < attempts; ++i) {
    if (i) std::this_thread::sleep_for(pause);
    last = os::replaceFile(tmp, destination);
    if (last.ok()) return {};
  }
  detail::removeFile(tmp);
  return last.failed() ? last : Error("rename " + tmp + " " + destination + ": no attempt made");
}

}  // namespace tarnlink::sys
