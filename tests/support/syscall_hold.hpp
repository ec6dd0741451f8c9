#pragma once
// Holds the thread that arms it at its first call of one system call (the
// first that `match` takes, when given) until released, so a test can act
// while that thread (or process) is at a known point of its work. The kernel
// traps the call on that thread alone (SIGSYS); the handler reports, waits,
// then makes the call through `redo` (another system call to the same end,
// which is not trapped). A hold that was never reached fails the test that
// made it, so a test never passes without having met its point.
#if defined(__x86_64__)
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <iterator>

#include <gtest/gtest.h>

namespace korv::test {

class SyscallHold {
 public:
  // The held call's result (or -1 with errno), made from its registers.
  using Redo = long (*)(const greg_t* regs);
  // Whether this call, from its registers, is the one to hold (called in the
  // signal handler: async-signal-safe work only).
  using Match = bool (*)(const greg_t* regs);

  explicit SyscallHold(Redo redo, Match match = nullptr) : redo_(redo), match_(match) {
    if (::pipe2(reached_, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) std::abort();
    instance_ = this;
    struct sigaction action {};
    action.sa_sigaction = &on_trap;
    action.sa_flags = SA_SIGINFO;
    ::sigaction(SIGSYS, &action, &previous_);
  }
  ~SyscallHold() {
    if (!reached_seen_) ADD_FAILURE() << "the held thread never reached the system call its hold traps";
    ::sigaction(SIGSYS, &previous_, nullptr);
    instance_ = nullptr;
    for (int fd : {reached_[0], reached_[1], release_[0], release_[1]}) ::close(fd);
  }
  SyscallHold(const SyscallHold&) = delete;
  SyscallHold& operator=(const SyscallHold&) = delete;

  // On the thread to hold, before its work: traps the call `nr`.
  static bool arm(long nr) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
  }
  // Waits until the held thread has reached the call or said `done`;
  // whether it is held there (told through the pipe, so that a held child
  // process tells its parent too).
  bool wait_held() {
    char c = 0;
    const bool held = ::read(reached_[0], &c, 1) == 1 && c == 1;
    reached_seen_ = reached_seen_ || held;
    return held;
  }
  // On the held thread, when its work ended without a hold.
  void done() {
    char c = 0;
    (void)!::write(reached_[1], &c, 1);
  }
  void release() {
    char c = 1;
    (void)!::write(release_[1], &c, 1);
  }

 private:
  static void on_trap(int, siginfo_t*, void* context) {
    const int saved = errno;
    auto& regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    SyscallHold* self = instance_;
    if (self && (!self->match_ || self->match_(regs)) && !self->held_.exchange(true)) {
      char c = 1;
      (void)!::write(self->reached_[1], &c, 1);
      (void)!::read(self->release_[0], &c, 1);
    }
    const long result = self ? self->redo_(regs) : -1;
    regs[REG_RAX] = result < 0 ? -errno : result;
    errno = saved;
  }
  static inline std::atomic<SyscallHold*> instance_{nullptr};
  Redo redo_;
  Match match_;
  bool reached_seen_ = false;  // wait_held() has said so
  int reached_[2]{-1, -1}, release_[2]{-1, -1};
  std::atomic<bool> held_{false};
  struct sigaction previous_ {};
};

}  // namespace korv::test
#endif
