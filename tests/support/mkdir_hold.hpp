#pragma once
// Holds the thread that arms it at its first mkdir until released, so a test
// can act while that thread (or a child process made after the hold) is at a
// known point of its work; the held call is made with mkdirat, which is not
// trapped. MkdiratHold is the same at the first mkdirat that its match takes
// (a folder made inside an open folder), made again with mkdir.
#include "support/syscall_hold.hpp"

#if defined(__x86_64__)
#include <sys/syscall.h>

#include <cstdio>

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

class MkdiratHold : public SyscallHold {
 public:
  // The name the call makes, relative to its folder's descriptor.
  static const char* name_of(const greg_t* regs) { return reinterpret_cast<const char*>(regs[REG_RSI]); }

  explicit MkdiratHold(Match match)
      : SyscallHold(
            [](const greg_t* regs) -> long {
              const int dir = static_cast<int>(regs[REG_RDI]);
              const char* name = name_of(regs);
              char path[4096];
              if (dir != AT_FDCWD && name[0] != '/') {
                if (std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dir, name) >=
                    static_cast<int>(sizeof path)) {
                  errno = ENAMETOOLONG;
                  return -1;
                }
                name = path;
              }
              return ::syscall(SYS_mkdir, name, static_cast<mode_t>(regs[REG_RDX]));
            },
            match) {}
  static bool arm() { return SyscallHold::arm(__NR_mkdirat); }
};

}  // namespace korv::test
#endif
