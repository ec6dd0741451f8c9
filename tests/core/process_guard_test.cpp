// Children end with the program on every road out, whichever thread started
// them: each case runs a copy of this process that starts a child and ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
int child_of_ended_program(bool dies_with_program, const std::function<void()>& end, bool adopt_guard = false) {
  int report[2], go[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  if (::pipe2(go, O_CLOEXEC) != 0) return -1;
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(report[0]);
    ::close(go[1]);
    if (adopt_guard) ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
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
    char ready;
    (void)!::read(go[0], &ready, 1);  // once the test holds a pidfd of the child
    end();
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(go[0]);
  pid_t started = -1;
  const bool read = ::read(report[0], &started, sizeof started) == sizeof started;
  ::close(report[0]);
  const int pidfd = read && started > 0 ? pidfd_open(started) : -1;
  ::close(go[1]);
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

// The second line: with its guard gone first (killed, say, by a sweep of
// the user's processes), a child still ends with the program, by the kernel's
// parent-death signal. That signal belongs to the thread that forked the
// child, so the thread that asked for it (a pool thread) may end long before.
TEST(ProcessGuard, AChildEndsWithTheProgramWhenItsGuardIsGoneFirst) {
  const int pidfd = child_of_ended_program(
      true,
      [] {
        // The program adopted its guard (a subreaper): the guard is its child.
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
          const auto name = entry.path().filename().string();
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          std::ifstream in(entry.path() / "stat");
          std::string stat;
          std::getline(in, stat);
          int parent = 0;
          const auto close = stat.rfind(')');
          if (close == std::string::npos || stat.find("(korv-guard)") == std::string::npos ||
              std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1 || parent != ::getpid())
            continue;
          ::kill(std::stoi(name), SIGKILL);
          ::waitpid(std::stoi(name), nullptr, 0);
        }
        ::kill(::getpid(), SIGKILL);
      },
      /*adopt_guard=*/true);
  ASSERT_GE(pidfd, 0);
  EXPECT_TRUE(ends_within(pidfd, 20s)) << "the child outlived the program and its guard";
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  ::close(pidfd);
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

// A process's command name and process group, from /proc/<pid>/stat.
struct ProcInfo {
  std::string comm;
  pid_t pgrp = 0;
};
std::optional<ProcInfo> proc_info(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const auto open = stat.find('('), close = stat.rfind(')');  // the name may hold spaces and parentheses
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcInfo info{stat.substr(open + 1, close - open - 1)};
  char state = 0;
  int parent = 0, group = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &group) != 3) return std::nullopt;
  if (state == 'Z') return std::nullopt;  // ended, not reaped yet
  info.pgrp = group;
  return info;
}

// The running processes of a process group.
std::vector<pid_t> group_members(pid_t pgrp) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (auto info = proc_info(pid); info && info->pgrp == pgrp) out.push_back(pid);
  }
  return out;
}

bool group_empties_within(pid_t pgrp, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!group_members(pgrp).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A "program" in a process group of its own (as a desktop or a terminal
// starts it) with three children alive: a plain one, and the background jobs
// of two shells that ended at once, as `sleep 1000 & exit` in the terminal
// leaves them (one shell reaped by the program, one not). It then waits to
// be killed.
struct Program {
  pid_t pid = -1;
  pid_t pgrp = -1;
  std::vector<int> children;  // pidfds

  Program() {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      ::setpgid(0, 0);
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      pid_t started[3] = {-1, -1, -1};
      auto plain = spawn({.program = "/bin/sleep", .args = {"30"}, .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
      if (plain) started[0] = (*plain)->pid();
      std::vector<std::shared_ptr<Child>> shells;
      for (int i = 1; i < 3; ++i) {
        auto shell = spawn({.program = "/bin/sh",
                            .args = {"-c", "sleep 30 >/dev/null 2>&1 & echo $!"},
                            .stderr_mode = Stdio::Null,
                            .own_process_group = true});
        if (!shell) continue;
        LineReader lines((*shell)->take_stdout());
        if (auto line = lines.next_line(); line && *line) started[i] = std::stoi(**line);
        if (i == 1) (void)(*shell)->wait();
        shells.push_back(*shell);
      }
      (void)!::write(report[1], started, sizeof started);
      for (;;) ::pause();
    }
    ::close(report[1]);
    pgrp = pid;
    pid_t started[3] = {-1, -1, -1};
    const bool read = ::read(report[0], started, sizeof started) == sizeof started;
    ::close(report[0]);
    if (!read) return;
    for (pid_t p : started)
      if (p > 0) children.push_back(pidfd_open(p));
  }
  ~Program() {
    for (int fd : children) {
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool ready() const { return pid > 0 && children.size() == 3 && children[0] >= 0 && children[1] >= 0 && children[2] >= 0; }
  void expect_all_gone() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    pid = -1;
    for (std::size_t i = 0; i < children.size(); ++i)
      EXPECT_TRUE(ends_within(children[i], 5s)) << "child " << i << " outlived the program";
    // The guard (of the program's group) ends once its work is done.
    EXPECT_TRUE(group_empties_within(pgrp, 5s));
  }
};

// What is aimed at the program, by its name or at its process group, does
// not take the guard along, and the jobs of an ended shell go too.
TEST(ProcessGuard, TheGuardOutlivesWhatIsAimedAtTheProgram) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(std::string("SIG") + ::sigabbrev_np(sig) + " to the program's group");
    Program program;
    ASSERT_TRUE(program.ready());
    ASSERT_EQ(::kill(-program.pid, sig), 0);
    program.expect_all_gone();
  }
  {
    SCOPED_TRACE("SIGKILL by the program's name");
    Program program;
    ASSERT_TRUE(program.ready());
    const auto name = proc_info(program.pid);
    ASSERT_TRUE(name);
    // As `pkill -KILL -x <name>`, kept to this program's group so that no
    // other run of the test program on this machine is hit.
    int killed = 0;
    for (pid_t p : group_members(program.pgrp))
      if (auto info = proc_info(p); info && info->comm == name->comm && ::kill(p, SIGKILL) == 0) ++killed;
    EXPECT_EQ(killed, 1) << "the guard answers to the program's name";
    program.expect_all_gone();
  }
}

}  // namespace
}  // namespace korv::process
