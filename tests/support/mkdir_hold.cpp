/*
 * Stops a thread at its first mkdir: a seccomp filter turns the call into SIGSYS, whose handler
 * reports over one pipe and then blocks on another. The object must exist before arm(), so the
 * handler is installed when trapping starts, and before any fork, so both processes share the
 * pipes. The working side calls done() at its end, which wakes a waiter even if no mkdir was
 * reached.
 */
#include "support/mkdir_hold.hpp"

#if defined(__x86_64__)
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <iterator>

namespace korv::test {

namespace {
constexpr char kHeld = 1, kDone = 0;
}

MkdirHold::MkdirHold() {
  if (::pipe2(reached_, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) std::abort();
  instance_ = this;
  struct sigaction action {};
  action.sa_sigaction = &on_trap;
  action.sa_flags = SA_SIGINFO;
  ::sigaction(SIGSYS, &action, &previous_);
}

MkdirHold::~MkdirHold() {
  ::sigaction(SIGSYS, &previous_, nullptr);
  instance_ = nullptr;
  for (int fd : {reached_[0], reached_[1], release_[0], release_[1]}) ::close(fd);
}

bool MkdirHold::arm() {
  // Each jump gives the instructions to skip on a match and on a mismatch: a foreign architecture
  // reaches the first ALLOW, mkdir reaches TRAP, and other calls the last ALLOW.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mkdir, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// By the byte the held side wrote, so it holds across a fork.
bool MkdirHold::wait_held() {
  char c = kDone;
  return ::read(reached_[0], &c, 1) == 1 && c == kHeld;
}

void MkdirHold::done() {
  char c = kDone;
  (void)!::write(reached_[1], &c, 1);
}

void MkdirHold::release() {
  char c = kHeld;
  (void)!::write(release_[1], &c, 1);
}

void MkdirHold::on_trap(int, siginfo_t*, void* context) {
  const int saved = errno;
  auto& regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  // The exchange lets one mkdir through to the pipes; later ones are carried out without stopping.
  if (MkdirHold* self = instance_; self && !self->held_.exchange(true)) {
    char c = kHeld;
    (void)!::write(self->reached_[1], &c, 1);
    (void)!::read(self->release_[0], &c, 1);
  }
  const long made = ::syscall(SYS_mkdirat, AT_FDCWD, reinterpret_cast<const char*>(regs[REG_RDI]),
                              static_cast<mode_t>(regs[REG_RSI]));
  // The interrupted caller expects the kernel's convention in RAX, so a failure is stored negated:
  // EEXIST (17) becomes -17.
  regs[REG_RAX] = made < 0 ? -errno : made;
  errno = saved;
}

}  // namespace korv::test
#endif
