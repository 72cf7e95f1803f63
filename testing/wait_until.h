// Polls a condition until it holds or a limit passes, for tests that watch
// another thread or process reach a state.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qvtest {

// True once `done` returns true, false when `limit` passed first.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qvtest
