#pragma once
// Shutdown has begun: APP_EXITING, and the lock that child registration and
// the exit sweep share so that no child is registered after the sweep.
//
//   auto child = process::spawn(opts);             // start it first
//   if (!exit_gate::register_if_running([&] { SLOT = *child; }))
//     (*child)->kill(), (*child)->wait();          // shutdown began: not kept
//
// The stop sequences call begin_exit() before they empty the slots; a
// registration either lands before (the sweep finds it) or is refused.
#include <atomic>
#include <mutex>
#include <utility>

namespace korv {

// Set once when the first stop sequence begins; the program never clears it
// (a test program does, between tests: testing::reopen). Long loops and
// the Node runner load it to stop starting new work.
extern std::atomic<bool> APP_EXITING;

namespace exit_gate {

std::mutex& mutex();

// Holds the gate: while held, APP_EXITING does not change. Do not call
// begin_exit() or register_if_running() while holding it.
inline std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex()); }

// Runs fn under the gate unless shutdown has begun; false (fn not run) then.
template <class Fn>
bool register_if_running(Fn&& fn) {
  auto held = lock();
  if (APP_EXITING.load()) return false;
  std::forward<Fn>(fn)();
  return true;
}

// Sets APP_EXITING under the gate; true when this call set it.
bool begin_exit();

inline bool exiting() { return APP_EXITING.load(); }

// The road out has begun: the calls in hand are being finished, before the
// stop sequences set APP_EXITING. A save that fails from now on keeps its
// text for the next start, since no page is left to hold it.
void begin_road_out();
bool road_out_begun();

namespace testing {
// Clears APP_EXITING again, for a test program that runs a stop sequence and
// then more tests in the same process. Call it once nothing that saw the flag
// set is still on its way out (a watchdog loop, a refused start).
void reopen();
}  // namespace testing

}  // namespace exit_gate
}  // namespace korv
