#pragma once
// Holds the thread that arms it at its first mkdir until released, so a test
// can act while that thread is at a known point of its work. The kernel traps
// the call on that thread alone (SIGSYS); the handler reports, waits, then
// makes the folder itself with mkdirat, which is not trapped. The pipes and
// the handler outlive a fork, so the held thread may be in a child process
// made after the hold (in_child) while the test waits in its own.
#include <signal.h>

#include <atomic>

namespace korv::test {

#if defined(__x86_64__)
class MkdirHold {
 public:
  MkdirHold();
  ~MkdirHold();
  MkdirHold(const MkdirHold&) = delete;
  MkdirHold& operator=(const MkdirHold&) = delete;

  // On the thread to hold, before its work.
  static bool arm();
  // Waits until the held thread has reached its first mkdir or said `done`;
  // whether it is held there.
  bool wait_held();
  // On the held thread, when its work ended (held or not).
  void done();
  void release();

 private:
  static void on_trap(int, siginfo_t*, void* context);
  static inline std::atomic<MkdirHold*> instance_{nullptr};
  int reached_[2]{-1, -1}, release_[2]{-1, -1};
  std::atomic<bool> held_{false};
  struct sigaction previous_ {};
};
#endif

}  // namespace korv::test
