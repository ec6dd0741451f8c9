#pragma once
// Waiting for what another thread or process brings about: `done` is polled
// until it holds or the deadline passes. The default deadline holds on a
// machine whose two cores are busy with other work; a test passes as soon as
// the condition holds, so a long deadline costs only a failing run.
#include <chrono>
#include <thread>

namespace korv::test {

inline constexpr std::chrono::milliseconds kBusyMachineWait{30'000};

template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds timeout = kBusyMachineWait,
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace korv::test
