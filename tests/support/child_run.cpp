#include "support/child_run.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <vector>

namespace korv::test {

namespace {

// The path argument of the call the stopped child `pid` is entering (open,
// or one whose path comes second: openat, openat2, newfstatat, statx), read
// word by word (at most 4096 bytes).
std::string opened_path(pid_t pid) {
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return {};
#ifdef __NR_open
  unsigned long long at = regs.orig_rax == __NR_open ? regs.rdi : regs.rsi;
#else
  unsigned long long at = regs.rsi;
#endif
  std::string path;
  while (path.size() < 4096) {
    errno = 0;
    const long word = ::ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(at + path.size()), nullptr);
    if (errno != 0) break;
    const char* bytes = reinterpret_cast<const char*>(&word);
    for (std::size_t i = 0; i < sizeof word; ++i) {
      if (bytes[i] == '\0') return path;
      path += bytes[i];
    }
  }
  return path;
}

bool install_filter(sock_filter* filter, std::size_t count) {
  sock_fprog program{static_cast<unsigned short>(count), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Gives every later call of the calling process to one of `calls` `action`;
// the others go through.
bool filter_calls(std::initializer_list<long> calls, std::uint32_t action) {
  std::vector<sock_filter> filter{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  auto left = static_cast<unsigned char>(calls.size());
  for (long nr : calls) filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), left--, 0));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  return install_filter(filter.data(), filter.size());
}

// Gives every later rename of any kind of the calling process `action`.
bool filter_renames(std::uint32_t action) {
#ifdef __NR_rename
  return filter_calls({__NR_rename, __NR_renameat, __NR_renameat2}, action);
#else
  return filter_calls({__NR_renameat, __NR_renameat2}, action);
#endif
}

// Stops the calling process at every open and openat (and with `looks`,
// every other call that resolves a path to look at what is there) for its
// tracer.
bool stop_at_opens(bool looks) {
#ifdef __NR_open
  if (looks) return filter_calls({__NR_open, __NR_openat, __NR_openat2, __NR_newfstatat, __NR_statx}, SECCOMP_RET_TRACE);
  return filter_calls({__NR_open, __NR_openat}, SECCOMP_RET_TRACE);
#else
  if (looks) return filter_calls({__NR_openat, __NR_openat2, __NR_newfstatat, __NR_statx}, SECCOMP_RET_TRACE);
  return filter_calls({__NR_openat}, SECCOMP_RET_TRACE);
#endif
}

// Where a traced child stops: at its `nth` traced call whose path holds
// `marker`.
struct Pause {
  std::string_view marker;
  int nth = 1;
  bool looks = false;  // stat calls counted too
  const std::function<void()>* at = nullptr;
};

// Serves the traced child's stops until it ends; its wait status.
int trace_opens(pid_t pid, const Pause& pause) {
  int status = 0;
  bool started = false;
  int seen = 0;
  while (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    int deliver = 0;
    if (!started) {
      // The child's own SIGSTOP, right after it asked to be traced.
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL);
      started = true;
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
      if (seen < pause.nth && opened_path(pid).find(pause.marker) != std::string::npos && ++seen == pause.nth)
        (*pause.at)();
    } else {
      deliver = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, deliver);
  }
  return status;
}

std::string run_in_child(const std::function<std::string()>& body, const Pause& pause) {
  const bool traced = pause.at != nullptr;
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    if (traced && (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::raise(SIGSTOP) != 0 || !stop_at_opens(pause.looks)))
      report = "cannot be traced";
    if (report.empty()) {
      try {
        report = body();
      } catch (const std::exception& e) {
        report = std::string("exception: ") + e.what();
      }
    }
    for (std::size_t off = 0; off < report.size();) {
      ssize_t n = ::write(fds[1], report.data() + off, report.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  // A traced child's report waits in the pipe until it has ended.
  if (traced) status = trace_opens(pid, pause);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (!traced) ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child ended abnormally: " + std::to_string(status) + "]";
  return out;
}

}  // namespace

std::string in_child(const std::function<std::string()>& body) { return run_in_child(body, Pause{}); }

std::string in_own_pid_namespace(const std::function<std::string()>& body) {
  return in_child([&]() -> std::string {
    const int flags = ::geteuid() == 0 ? CLONE_NEWPID : CLONE_NEWUSER | CLONE_NEWPID;
    if (::unshare(flags) != 0) return std::string("unshare: ") + std::strerror(errno);
    // The namespace's first process is the next child.
    return in_child([&]() -> std::string {
      if (::getpid() != 1) return "not the first process of the new namespace";
      return body();
    });
  });
}

std::string in_child_pausing_at_open(std::string_view marker, const std::function<void()>& at_open,
                                     const std::function<std::string()>& body) {
  return run_in_child(body, Pause{.marker = marker, .at = &at_open});
}

std::string in_child_pausing_at_look(std::string_view marker, int nth, const std::function<void()>& at_call,
                                     const std::function<std::string()>& body) {
  return run_in_child(body, Pause{.marker = marker, .nth = nth, .looks = true, .at = &at_call});
}

bool die_at_rename() { return filter_renames(SECCOMP_RET_KILL_PROCESS); }

bool fail_renames(int error) {
  return filter_renames(SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA));
}

bool die_at_syscall(long nr) { return filter_calls({nr}, SECCOMP_RET_KILL_PROCESS); }

bool fail_syscall(long nr, int error) {
  return filter_calls({nr}, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA));
}

bool refuse_rename_exchange() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),  // flags, low word
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return install_filter(filter, sizeof filter / sizeof filter[0]);
}

bool refuse_rename_flags() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),  // flags, low word
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return install_filter(filter, sizeof filter / sizeof filter[0]);
}

bool refuse_hard_links() {
#ifdef __NR_link
  return filter_calls({__NR_link, __NR_linkat}, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
#else
  return filter_calls({__NR_linkat}, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
#endif
}

#if defined(__x86_64__)
namespace {

std::atomic<int> calls_left{0};

// Counts the trapped call; the last one kills, the others are made through
// a call the filter lets pass (openat2 for openat, pwritev for pwrite,
// writev for write).
void on_copy_step(int, siginfo_t* info, void* context) {
  const int saved = errno;
  auto& regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  if (calls_left.fetch_sub(1) == 1) ::syscall(SYS_kill, ::getpid(), SIGKILL);
  long result;
  if (info->si_syscall == __NR_openat) {
    open_how how{.flags = static_cast<std::uint64_t>(static_cast<unsigned>(regs[REG_RDX])),
                 .mode = static_cast<std::uint64_t>(regs[REG_R10]) & 07777,
                 .resolve = 0};
    result = ::syscall(SYS_openat2, static_cast<int>(regs[REG_RDI]), reinterpret_cast<const char*>(regs[REG_RSI]), &how,
                       sizeof how);
  } else if (info->si_syscall == __NR_write) {
    iovec chunk{reinterpret_cast<void*>(regs[REG_RSI]), static_cast<std::size_t>(regs[REG_RDX])};
    result = ::syscall(SYS_writev, static_cast<int>(regs[REG_RDI]), &chunk, 1);
  } else {
    iovec chunk{reinterpret_cast<void*>(regs[REG_RSI]), static_cast<std::size_t>(regs[REG_RDX])};
    result = ::syscall(SYS_pwritev, static_cast<int>(regs[REG_RDI]), &chunk, 1, regs[REG_R10], 0);
  }
  regs[REG_RAX] = result < 0 ? -errno : result;
  errno = saved;
}

}  // namespace

bool die_at(CopyStep step, int nth) {
  calls_left = nth;
  struct sigaction action {};
  action.sa_sigaction = &on_copy_step;
  action.sa_flags = SA_SIGINFO;
  if (::sigaction(SIGSYS, &action, nullptr) != 0) return false;
  constexpr auto kArg = [](int i) { return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i); };
  const bool new_file = step == CopyStep::NewFile;
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_copy_file_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EXDEV),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
               static_cast<std::uint32_t>(new_file                   ? __NR_openat
                                          : step == CopyStep::Write ? __NR_write
                                                                    : __NR_pwrite64),
               1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  if (new_file) {
    // Only an open that may create the file (redone through openat2).
    filter.insert(filter.end(), {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg(2)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  return install_filter(filter.data(), filter.size());
}
#else
bool die_at(CopyStep, int) { return false; }
#endif

namespace {
constexpr const char* kTracer = "/usr/bin/strace";
}  // namespace

bool rename_tracer_installed() { return ::access(kTracer, X_OK) == 0; }

Result<process::ExitStatus> run_self_killed_at_rename(int nth, const std::map<std::string, std::string>& env) {
  return run_self_killed_at("rename", nth, env);
}

Result<process::ExitStatus> run_self_killed_at(const std::string& syscall, int nth,
                                               const std::map<std::string, std::string>& env) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("/proc/self/exe: {}", ec.message());
  process::SpawnOptions options{
      .program = kTracer,
      .args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
               "inject=" + syscall + ":signal=KILL:when=" + std::to_string(nth), self.string(), "--gtest_filter=-*"}};
  options.env.set = env;
  auto child = process::spawn(options);
  if (!child) return fail(std::move(child.error()));
  return (*child)->wait();
}

}  // namespace korv::test
