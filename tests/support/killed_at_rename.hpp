#pragma once
// A writer killed (SIGKILL, no clean-up) in a child process at its rename of
// a file to the name `leaf` within a folder (renameat), just before the
// rename or just after it: the two moments a kill leaves a writer's work
// either not yet placed or placed but not yet recorded as done. Every other
// rename goes through as it is. For x86-64 (test::SyscallHold).
#if defined(__x86_64__)
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "support/syscall_hold.hpp"

namespace korv::test {

enum class KillAt { BeforeTheRename, AfterTheRename };

namespace killed_at_rename_detail {
inline std::string leaf;  // read by the trap's handler, which may capture nothing
inline bool is_it(const greg_t* regs) { return std::string_view(reinterpret_cast<const char*>(regs[REG_R10])) == leaf; }
inline long rename(const greg_t* regs) {
  return ::syscall(SYS_renameat2, regs[REG_RDI], regs[REG_RSI], regs[REG_RDX], regs[REG_R10], 0);
}
inline long killed_before(const greg_t* regs) {
  if (is_it(regs)) ::kill(::getpid(), SIGKILL);
  return rename(regs);
}
inline long killed_after(const greg_t* regs) {
  const long renamed = rename(regs);
  if (is_it(regs)) ::kill(::getpid(), SIGKILL);
  return renamed;
}
}  // namespace killed_at_rename_detail

// The child's wait status, or -1 when the rename was never reached.
inline int killed_at_rename_to(std::string leaf, KillAt when, const std::function<void()>& writer) {
  namespace d = killed_at_rename_detail;
  d::leaf = std::move(leaf);
  SyscallHold hold(when == KillAt::BeforeTheRename ? &d::killed_before : &d::killed_after, &d::is_it);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!SyscallHold::arm(__NR_renameat)) ::_exit(2);
    writer();
    hold.done();
    ::_exit(0);
  }
  const bool held = hold.wait_held();
  if (held) hold.release();
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return held ? status : -1;
}

}  // namespace korv::test
#endif
