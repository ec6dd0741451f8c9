#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/process.hpp"
#include "core/process/orphan_reaper.hpp"
#include "core/process/sigpipe_guard.hpp"
#include "core/sys_error.hpp"

namespace korv::process {
namespace {

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED)
    s.code = info.si_status;
  else
    s.signal = info.si_status;
  s.core_dumped = info.si_code == CLD_DUMPED;
  return s;
}

// Milliseconds until the deadline, rounded up so a wait never ends early.
int poll_timeout(Deadline deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* abbrev = ::sigabbrev_np(*signal);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", *signal, abbrev) : fmt::format("signal: {}", *signal);
    if (core_dumped) text += " (core dumped)";
    return text;
  }
  return "unknown status";
}

Child::Child(pid_t pid, int pidfd, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), pidfd_(pidfd), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

Child::~Child() {
  stdin_.reset();
  std::lock_guard lock(mutex_);
  if (!status_ && !lost_) {
    auto now = reap_locked();
    if (now && !*now) {
      adopt_orphan(pid_, pidfd_);  // still running: reaped once it ends
      return;
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

Result<std::optional<ExitStatus>> Child::reap_locked() {
  if (status_) return status_;
  if (lost_) return fail("No child processes");
  for (;;) {
    siginfo_t info{};
    int rc = pidfd_ >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG)
                         : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
    if (rc != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Reaped by someone else: the pid may be reused, so it is never signalled again.
      if (err == ECHILD) lost_ = true;
      return fail(errno_text(err));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    status_ = status_from(info);
    return status_;
  }
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  std::lock_guard lock(mutex_);
  return reap_locked();
}

Result<std::optional<ExitStatus>> Child::try_wait_group(int sig) {
  std::lock_guard lock(mutex_);
  if (group_leader_ && !status_ && !lost_) {
    siginfo_t info{};
    int rc;
    do {
      rc = pidfd_ >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT)
                       : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 && info.si_pid != 0) (void)::killpg(pid_, sig);
  }
  return reap_locked();
}

std::optional<ExitStatus> Child::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

Result<std::optional<ExitStatus>> Child::wait_for(Deadline deadline) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      auto now = reap_locked();
      if (!now || *now) return now;
    }
    int timeout = poll_timeout(deadline);
    if (timeout == 0) return std::optional<ExitStatus>();
    if (pidfd_ >= 0) {
      // The pidfd turns readable when the child ends; the lock is not held
      // while blocking so kill() and other waiters go on.
      pollfd p{pidfd_, POLLIN, 0};
      if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return fail(errno_text(errno));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout, 10)));
    }
  }
}

Result<ExitStatus> Child::wait() {
  for (;;) {
    auto done = wait_for(Deadline::max());
    if (!done) return fail(std::move(done.error()));
    if (*done) return **done;
  }
}

Status Child::kill(int sig) {
  std::lock_guard lock(mutex_);
  if (status_ || lost_) return {};
  if (pidfd_ >= 0) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0 || errno == ESRCH) return {};
    return fail(errno_text(errno));
  }
  // Without a pidfd the pid is safe only while unreaped: reaping takes the same lock.
  if (::kill(pid_, sig) == 0 || errno == ESRCH) return {};
  return fail(errno_text(errno));
}

Status Child::kill_group(int sig) {
  {
    std::lock_guard lock(mutex_);
    if (status_ || lost_) return {};
    if (group_leader_) {
      if (::killpg(pid_, sig) == 0 || errno == ESRCH) return {};
      return fail(errno_text(errno));
    }
  }
  return kill(sig);
}

Status Child::write_stdin(std::string_view bytes) { return write_stdin(bytes, Deadline::max()); }

Status Child::write_stdin(std::string_view bytes, Deadline deadline) {
  std::lock_guard lock(stdin_mutex_);
  if (!stdin_) return fail("The child's standard input is not open");
  SigpipeGuard guard;
  const int fd = stdin_.get();
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0 && !(flags & O_NONBLOCK))
    (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool started = false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      started = true;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      const int timeout = poll_timeout(deadline);
      if (timeout > 0 && ::poll(&p, 1, timeout) != 0) continue;  // writable again, or interrupted
      // A message cut short is never followed by another one.
      if (started) stdin_.reset();
      return fail("timed out");
    }
    if (err == EPIPE) stdin_.reset();  // the child closed its end for good
    return fail(errno_text(err));
  }
  return {};
}

void Child::close_stdin() {
  std::lock_guard lock(stdin_mutex_);
  stdin_.reset();
}

bool Child::has_stdin() const {
  std::lock_guard lock(stdin_mutex_);
  return stdin_.valid();
}

UniqueFd Child::take_stdin() {
  std::lock_guard lock(stdin_mutex_);
  return std::move(stdin_);
}

UniqueFd Child::take_stdout() {
  std::lock_guard lock(output_mutex_);
  return std::move(stdout_);
}

UniqueFd Child::take_stderr() {
  std::lock_guard lock(output_mutex_);
  return std::move(stderr_);
}

}  // namespace korv::process
