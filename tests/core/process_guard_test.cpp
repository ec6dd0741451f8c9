// Children end with the program on every road out, whichever thread started
// them: each case runs a copy of this process that starts a child and ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>

#include "core/process.hpp"

namespace korv::process {
namespace {

using namespace std::chrono_literals;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool ends_within(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Forks a "program" that starts `sleep 30` from a thread that ends at once
// (as pool threads do), reports the child's pid, then ends by `end`. Answers
// a pidfd of that child (-1 when something failed).
int child_of_ended_program(bool dies_with_program, const std::function<void()>& end) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(report[0]);
    pid_t started = -1;
    std::thread([&] {
      auto child = spawn({.program = "/bin/sleep",
                          .args = {"30"},
                          .stdout_mode = Stdio::Null,
                          .stderr_mode = Stdio::Null,
                          .dies_with_program = dies_with_program});
      if (child) started = (*child)->pid();
    }).join();
    (void)!::write(report[1], &started, sizeof started);
    end();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t started = -1;
  const bool read = ::read(report[0], &started, sizeof started) == sizeof started;
  ::close(report[0]);
  const int pidfd = read && started > 0 ? pidfd_open(started) : -1;
  int status = 0;
  ::waitpid(program, &status, 0);
  return pidfd;
}

TEST(ProcessGuard, ChildrenEndWithTheProgramHoweverItEnds) {
  struct Case {
    const char* road;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"SIGKILL, no handler runs", [] { ::kill(::getpid(), SIGKILL); }},
      {"SIGTERM at its default",
       [] {
         ::signal(SIGTERM, SIG_DFL);
         ::kill(::getpid(), SIGTERM);
       }},
      {"_exit", [] { ::_exit(3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const int pidfd = child_of_ended_program(true, c.end);
    ASSERT_GE(pidfd, 0);
    // Well below the child's own 30 s, well above what a busy machine needs.
    EXPECT_TRUE(ends_within(pidfd, 20s)) << "the child outlived the program";
    ::close(pidfd);
  }
}

TEST(ProcessGuard, AChildMeantToOutliveTheProgramIsLeftRunning) {
  const int pidfd = child_of_ended_program(false, [] { ::kill(::getpid(), SIGKILL); });
  ASSERT_GE(pidfd, 0);
  EXPECT_FALSE(ends_within(pidfd, 300ms));
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  ::close(pidfd);
}

TEST(ProcessGuard, KillingGuardedChildrenNowEndsThemBeforeItReturns) {
  // In a copy of this process: it kills every child of that copy.
  const pid_t program = ::fork();
  if (program == 0) {
    auto guarded = spawn({.program = "/bin/sleep", .args = {"30"}});
    auto free = spawn({.program = "/bin/sleep", .args = {"30"}, .dies_with_program = false});
    if (!guarded || !free) ::_exit(2);
    kill_guarded_children();
    auto guarded_status = (*guarded)->try_wait();
    auto free_status = (*free)->try_wait();
    const bool ok = guarded_status && *guarded_status && (*guarded_status)->signal == SIGKILL && free_status &&
                    !*free_status;
    (void)(*free)->kill();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace korv::process
