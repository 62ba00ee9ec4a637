// Test support: waits for a condition by polling it until it holds or a generous deadline passes.
#pragma once

#include <chrono>
#include <thread>

namespace tovik::testing {

// True as soon as condition() holds; false once limit has passed without it. The default limit is
// generous for a loaded machine: a passing test never waits for it.
template <typename Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tovik::testing
