#include "support/child_run.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <vector>

namespace korv::test {

std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    try {
      report = body();
    } catch (const std::exception& e) {
      report = std::string("exception: ") + e.what();
    }
    for (std::size_t off = 0; off < report.size();) {
      ssize_t n = ::write(fds[1], report.data() + off, report.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child ended abnormally: " + std::to_string(status) + "]";
  return out;
}

bool die_at_rename() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_rename
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 3, 0),
#else
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 3, 0),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

#if defined(__x86_64__)
namespace {

std::atomic<int> calls_left{0};

// Counts the trapped call; the last one kills, the others are made through
// a call the filter lets pass (open for openat by path, pwritev for pwrite).
void on_copy_step(int, siginfo_t* info, void* context) {
  const int saved = errno;
  auto& regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  if (calls_left.fetch_sub(1) == 1) ::syscall(SYS_kill, ::getpid(), SIGKILL);
  long result;
  if (info->si_syscall == __NR_openat) {
    result = ::syscall(SYS_open, reinterpret_cast<const char*>(regs[REG_RSI]), static_cast<int>(regs[REG_RDX]),
                       static_cast<mode_t>(regs[REG_R10]));
  } else {
    iovec piece{reinterpret_cast<void*>(regs[REG_RSI]), static_cast<std::size_t>(regs[REG_RDX])};
    result = ::syscall(SYS_pwritev, static_cast<int>(regs[REG_RDI]), &piece, 1, regs[REG_R10], 0);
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
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(new_file ? __NR_openat : __NR_pwrite64), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  if (new_file) {
    // Only an open by path that may create the file.
    filter.insert(filter.end(), {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg(0)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(AT_FDCWD), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg(2)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#else
bool die_at(CopyStep, int) { return false; }
#endif

namespace {
constexpr const char* kTracer = "/usr/bin/strace";
}  // namespace

bool rename_tracer_installed() { return ::access(kTracer, X_OK) == 0; }

Result<process::ExitStatus> run_self_killed_at_rename(int nth, const std::map<std::string, std::string>& env) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("/proc/self/exe: {}", ec.message());
  process::SpawnOptions options{
      .program = kTracer,
      .args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=rename", "-e",
               "inject=rename:signal=KILL:when=" + std::to_string(nth), self.string(), "--gtest_filter=-*"}};
  options.env.set = env;
  auto child = process::spawn(options);
  if (!child) return fail(std::move(child.error()));
  return (*child)->wait();
}

}  // namespace korv::test
