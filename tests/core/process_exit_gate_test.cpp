// The exit gate: registrations either land before the exit sweep or are
// refused. APP_EXITING is never cleared, so each case runs in a child process
// of its own.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/exit_gate.hpp"
#include "in_own_process.hpp"

namespace korv {
namespace {

TEST(ExitGate, BeginExitSetsTheFlagOnceAndRefusesLaterRegistrations) {
  EXPECT_IN_OWN_PROCESS([] {
    int runs = 0;
    bool before = exit_gate::register_if_running([&] { ++runs; });
    bool first = exit_gate::begin_exit();
    bool second = exit_gate::begin_exit();
    bool after = exit_gate::register_if_running([&] { ++runs; });
    return before && first && !second && !after && runs == 1 && APP_EXITING.load() && exit_gate::exiting();
  });
}

TEST(ExitGate, NothingRegistersAfterTheSweepLooked) {
  EXPECT_IN_OWN_PROCESS([] {
    std::mutex slot_mutex;
    std::vector<int> slot;  // what a sweep would stop
    std::atomic<bool> go{false};
    std::vector<std::thread> registrars;
    for (int t = 0; t < 4; ++t)
      registrars.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 100000; ++i) {
          bool kept = exit_gate::register_if_running([&] {
            std::lock_guard lock(slot_mutex);
            slot.push_back(t);
          });
          if (!kept) break;
        }
      });
    go = true;
    for (;;) {  // let registrations run for a while before the sweep
      std::this_thread::yield();
      std::lock_guard lock(slot_mutex);
      if (slot.size() >= 1000) break;
    }
    exit_gate::begin_exit();
    std::size_t swept;
    {
      std::lock_guard lock(slot_mutex);
      swept = slot.size();
    }
    for (auto& r : registrars) r.join();
    std::lock_guard lock(slot_mutex);
    return swept > 0 && slot.size() == swept;
  });
}

}  // namespace
}  // namespace korv
