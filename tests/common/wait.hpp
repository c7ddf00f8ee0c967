// Waiting in tests for something another thread or process does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tarnlink::testkit {

// Polls `pred` every `every` (10 ms unless a check is costly: a request, a process) until it
// holds or `limit` passes; true when it held. The limit only bounds a failing test: a passing one
// returns as soon as `pred` holds.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30),
                      std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace tarnlink::testkit
