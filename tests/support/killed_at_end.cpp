/*
 * Ends processes a test left running: opens a descriptor on each listed pid, checks its command
 * line, kills it, waits and reaps it.
 */
#include "support/killed_at_end.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files.hpp"
#include "support/wait_until.hpp"

namespace korv::test {

KilledAtEnd::~KilledAtEnd() {
  for (const int pid : pids_()) {
    // Opened before the command line is read: if the pid is reused in between, the signal still
    // targets the ended process and fails.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;  // gone already
    auto cmdline = files::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline && cmdline->find(command_part_) != std::string::npos &&
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) {
      pollfd ended{fd, POLLIN, 0};
      (void)::poll(&ended, 1, static_cast<int>(kBusyMachineWait.count()));
      siginfo_t info{};
      constexpr auto kByPidfd = static_cast<idtype_t>(3);  // P_PIDFD, not named by this C library
      (void)::waitid(kByPidfd, static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
    }
    ::close(fd);
  }
}

}  // namespace korv::test
