#pragma once
// Holds the thread that arms it at its first mkdir until released, so a test
// can act while that thread (or a child process made after the hold) is at a
// known point of its work; the held call is made with mkdirat, which is not
// trapped.
#include "support/syscall_hold.hpp"

#if defined(__x86_64__)
#include <sys/syscall.h>

namespace korv::test {

class MkdirHold : public SyscallHold {
 public:
  MkdirHold()
      : SyscallHold([](const greg_t* regs) {
          return ::syscall(SYS_mkdirat, AT_FDCWD, reinterpret_cast<const char*>(regs[REG_RDI]),
                           static_cast<mode_t>(regs[REG_RSI]));
        }) {}
  static bool arm() { return SyscallHold::arm(__NR_mkdir); }
};

}  // namespace korv::test
#endif
