#pragma once
// Processor time, for bounds on how much work something costs: a busy
// machine stretches the wall clock, not the processor time of the work.
#include <sys/types.h>
#include <time.h>

#include <chrono>

namespace korv::test {

inline std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}
// The calling thread's.
inline std::chrono::nanoseconds thread_cpu_time() { return cpu_time(CLOCK_THREAD_CPUTIME_ID); }
// Every thread's of this process (work handed to other threads included).
inline std::chrono::nanoseconds process_cpu_time() { return cpu_time(CLOCK_PROCESS_CPUTIME_ID); }
// Every thread's of another process (zero when it cannot be read).
inline std::chrono::nanoseconds process_cpu_time(pid_t pid) {
  clockid_t clock{};
  if (::clock_getcpuclockid(pid, &clock) != 0) return {};
  return cpu_time(clock);
}

}  // namespace korv::test
