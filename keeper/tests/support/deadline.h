// The time a test helper still has before its deadline, for waits that take milliseconds.
#pragma once

#include <chrono>

namespace nv {

// Milliseconds from now until the deadline; 0 once it has passed.
inline int ms_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace nv
