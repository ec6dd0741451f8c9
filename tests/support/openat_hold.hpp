#pragma once
// Holds a process at the `nth` openat (counted from 1, over all its threads)
// whose path holds `marker`, until released: a test acts while a copy or an
// archive is at a known point of its work, whatever the machine's speed.
// Every openat of the armed process is trapped; each is made again through
// openat2, which is not. One such hold at a time (its count is the process's).
#include "support/syscall_hold.hpp"

#if defined(__x86_64__)
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace korv::test {

class OpenatHold : public SyscallHold {
 public:
  OpenatHold(const char* marker, int nth) : SyscallHold(&redo, &match) {
    marker_ = marker;
    left_ = nth;
  }
  static bool arm() { return SyscallHold::arm(__NR_openat); }

 private:
  static long redo(const greg_t* regs) {
    const auto flags = static_cast<std::uint64_t>(static_cast<unsigned>(regs[REG_RDX]));
    // openat2 refuses a mode where nothing is created; openat ignores it.
    const bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    open_how how{.flags = flags, .mode = creates ? static_cast<std::uint64_t>(regs[REG_R10]) & 07777 : 0, .resolve = 0};
    return ::syscall(SYS_openat2, static_cast<int>(regs[REG_RDI]), reinterpret_cast<const char*>(regs[REG_RSI]), &how,
                     sizeof how);
  }
  // Async-signal-safe: a plain search of the path, one atomic count.
  static bool match(const greg_t* regs) {
    const char* path = reinterpret_cast<const char*>(regs[REG_RSI]);
    for (const char* at = path; *at; ++at) {
      const char *p = at, *m = marker_;
      while (*m && *p == *m) ++p, ++m;
      if (!*m) return left_.fetch_sub(1) == 1;
    }
    return false;
  }
  static inline const char* marker_ = "";
  static inline std::atomic<int> left_{0};
};

// Runs `body` in a forked child held at its `nth` openat whose path holds
// `marker`; `at_hold` runs here while it is held. What the body reported
// (a child that never reaches the hold fails the test).
inline std::string in_child_held_at_openat(const char* marker, int nth, const std::function<void()>& at_hold,
                                           const std::function<std::string()>& body) {
  OpenatHold hold(marker, nth);
  int answer[2];
  if (::pipe(answer) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    std::string text = "cannot arm the hold";
    if (OpenatHold::arm()) try {
        text = body();
      } catch (const std::exception& e) {
        text = std::string("exception: ") + e.what();
      }
    (void)!::write(answer[1], text.data(), text.size());
    hold.done();
    ::_exit(0);
  }
  ::close(answer[1]);
  if (child > 0 && hold.wait_held()) {
    at_hold();
    hold.release();
  }
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(answer[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return text;
}

}  // namespace korv::test
#endif
