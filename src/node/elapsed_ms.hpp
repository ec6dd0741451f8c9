#pragma once
// Milliseconds since a steady-clock instant, for the timing lines of Node calls.
#include <chrono>

namespace korv::node {

inline long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace korv::node
