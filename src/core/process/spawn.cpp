#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/process/child_guard.hpp"
#include "core/process/child_surroundings.hpp"
#include "core/surrounding_places.hpp"
#include "core/sys_error.hpp"
#include "core/trusted_programs.hpp"

extern char** environ;

namespace korv::process {
namespace {

std::vector<std::string> build_environment(const Environment& env) {
  std::vector<std::string> out;
  if (env.inherit) {
    std::set<std::string_view> dropped(env.unset.begin(), env.unset.end());
    for (const auto& [name, value] : env.set) dropped.insert(name);
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      const auto equals = entry.find('=');
      auto name = entry.substr(0, equals);
      if (dropped.contains(name)) continue;
      // A place the surroundings name is handed on only when it passes; else
      // the child goes on as without it, as this program does, and a HOME
      // refused becomes the account's own folder, which this program takes.
      if (equals != std::string_view::npos && places::is_place_variable(name) &&
          !places::judged_place(name, entry.substr(equals + 1))) {
        if (name == "HOME")
          if (auto home = files::home_dir()) out.push_back("HOME=" + home->native());
        continue;
      }
      out.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : env.set) out.push_back(name + "=" + value);
  return out;
}

std::optional<std::string_view> lookup_env(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string_view(entry).substr(name.size() + 1);
  return std::nullopt;
}

// A bare name on the child's PATH, found only where no other user could
// have put it (core/trusted_programs.hpp). Why each candidate was passed
// over follows the system's text when none is found, and goes to standard
// error when another one is (once per program and run).
Result<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return fail(errno_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  auto lookup = programs::find_on_path(program, lookup_env(env, "PATH").value_or("/bin:/usr/bin"));
  if (lookup.found) {
    if (const auto text = lookup.passed_over_text(); !text.empty() && programs::not_told_yet(program, text))
      std::fprintf(stderr, "[Programs] %s: %s\n", program.c_str(), text.c_str());
    return lookup.found->string();
  }
  if (lookup.passed_over.empty()) return fail(errno_text(lookup.error));
  return fail("{} ({}: {})", errno_text(lookup.error), program, lookup.passed_over_text());
}

// A pipe whose both ends are close-on-exec and above the standard streams,
// so that wiring one stream never overwrites another's pipe end.
Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(errno_text(errno));
    end.reset(moved);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return {};
}

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  posix_spawn_file_actions_t* get() { return &fa_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_;
};

class Attributes {
 public:
  Attributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~Attributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawnattr_t* get() { return &attr_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_;
};

// What a standard stream of the child becomes, for a child started by our
// own fork (the posix_spawn file actions say the same).
struct StreamPlan {
  enum { Keep, Dup, DevNull } kind = Keep;
  int fd = -1;
};

// Wires one standard stream; `ours` gets this process's end of a pipe.
Status wire(FileActions& fa, StreamPlan& plan, int target, Stdio mode, UniqueFd& ours, UniqueFd& theirs,
            int given_fd = -1) {
  switch (mode) {
    case Stdio::Inherit:
      return {};
    case Stdio::Fd:
      if (given_fd < 0) return fail(errno_text(EBADF));
      if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), given_fd, target)) return fail(errno_text(rc));
      plan = {StreamPlan::Dup, given_fd};
      return {};
    case Stdio::Null:
      if (int rc = ::posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0))
        return fail(errno_text(rc));
      plan = {StreamPlan::DevNull, -1};
      return {};
    case Stdio::Pipe: {
      UniqueFd r, w;
      if (auto made = make_pipe(r, w); !made) return made;
      ours = std::move(target == 0 ? w : r);
      theirs = std::move(target == 0 ? r : w);
      if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), theirs.get(), target)) return fail(errno_text(rc));
      plan = {StreamPlan::Dup, theirs.get()};
      return {};
    }
  }
  return {};
}

// Everything the forked child needs, made before the fork: after it the child
// only makes system calls (it is a copy of one thread of a threaded process).
struct ExecPlan {
  StreamPlan streams[3];
  int pass_fd = -1;  // becomes the child's descriptor 3
  const char* cwd = nullptr;
  int cwd_fd = -1;
  bool own_group = false;
  pid_t parent = 0;
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

[[noreturn]] void exec_planned(const ExecPlan& plan, int report) {
  int err = 0;
  // A second line besides the guard: the kernel kills the child when the
  // thread that forked it ends, which is a thread that lives as long as the
  // program. The program may have ended before this line ran.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != plan.parent) ::_exit(127);
  if (plan.own_group && ::setpgid(0, 0) != 0) err = errno;
  for (int target = 0; target < 3 && err == 0; ++target) {
    const StreamPlan& stream = plan.streams[target];
    if (stream.kind == StreamPlan::DevNull) {
      const int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0 || (fd != target && (::dup2(fd, target) < 0 || ::close(fd) != 0))) err = errno;
    } else if (stream.kind == StreamPlan::Dup) {
      if (stream.fd == target ? ::fcntl(target, F_SETFD, 0) != 0 : ::dup2(stream.fd, target) < 0) err = errno;
    }
  }
  if (err == 0 && plan.cwd_fd >= 0 && ::fchdir(plan.cwd_fd) != 0) err = errno;
  else if (err == 0 && plan.cwd_fd < 0 && plan.cwd && ::chdir(plan.cwd) != 0) err = errno;
  int first_closed = 3;
  if (err == 0 && plan.pass_fd >= 0) {
    // The report pipe moves out of the way first.
    if (report == 3) {
      report = ::fcntl(report, F_DUPFD_CLOEXEC, 4);
      if (report < 0) ::_exit(127);
    }
    if (plan.pass_fd == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(plan.pass_fd, 3) < 0) err = errno;
    first_closed = 4;
  }
  if (err == 0) {
    // Only the standard streams, the descriptor passed on and the report
    // pipe (closed by the exec).
    if (report > first_closed)
      ::close_range(static_cast<unsigned>(first_closed), static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    err = errno;
  }
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// Forks and execs the plan; the child's pid, or the errno of what failed
// before its program ran (the child is reaped then).
std::expected<pid_t, int> fork_planned(const ExecPlan& plan) {
  // Above the standard streams, which the child rewires before it reports.
  UniqueFd report_read, report_write;
  if (!make_pipe(report_read, report_write)) return std::unexpected(errno);
  const pid_t pid = ::_Fork();
  if (pid == 0) exec_planned(plan, report_write.get());
  const int fork_error = errno;
  report_write.reset();
  if (pid < 0) return std::unexpected(fork_error);
  int err = 0;
  ssize_t got;
  do got = ::read(report_read.get(), &err, sizeof err);
  while (got < 0 && errno == EINTR);
  if (got == 0) return pid;  // the exec closed the pipe
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(got == sizeof err && err != 0 ? err : ECHILD);
}

// The thread that forks every child that must not outlive the program. The
// parent-death signal fires when the forking thread ends, not the process, so
// the fork cannot happen on a pool thread that ends while the child runs.
// One per process: a copy made by fork() has none of its parent's threads.
class SpawnKeeper {
 public:
  // Runs `job` on the keeper's thread and waits for it; false when there is
  // no such thread.
  bool run(const std::function<void()>& job) {
    if (!started_) return false;
    std::promise<void> done;
    auto finished = done.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([&] {
        job();
        done.set_value();
      });
    }
    ready_.notify_one();
    finished.wait();
    return true;
  }

  static SpawnKeeper& current() {
    static std::mutex start_mutex;
    static std::atomic<SpawnKeeper*> keeper{nullptr};
    static std::atomic<pid_t> owner{0};
    if (owner.load() == ::getpid()) return *keeper.load();
    std::lock_guard lock(start_mutex);
    if (owner.load() != ::getpid()) {
      keeper = new SpawnKeeper();  // never freed: its thread waits to the end
      owner = ::getpid();
    }
    return *keeper.load();
  }

 private:
  SpawnKeeper() {
    try {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
    }
  }

  [[noreturn]] void loop() {
    // Signals go to the program's other threads; a fork made here starts
    // with them all blocked, so no handler of the program runs in the child
    // before the child resets them.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A NUL byte would end the C string the child gets there, so it would act on
// a shorter, different text; an "=" in a name would move the rest into the
// value. Nothing starts then.
Status check_texts(const SpawnOptions& o) {
  if (holds_nul(o.program)) return fail("the program name holds a NUL byte");
  for (std::size_t i = 0; i < o.args.size(); ++i)
    if (holds_nul(o.args[i])) {
      if (auto key = o.arg_keys.find(i); key != o.arg_keys.end()) return fail("{} holds a NUL byte", key->second);
      return fail("argument {} holds a NUL byte", i + 1);
    }
  for (const auto& [name, value] : o.env.set) {
    if (holds_nul(name)) return fail("an environment variable name holds a NUL byte");
    if (name.empty() || name.find('=') != std::string::npos)
      return fail("\"{}\" is not an environment variable name", name);
    if (holds_nul(value)) return fail("the value of environment variable {} holds a NUL byte", name);
  }
  for (const auto& name : o.env.unset)
    if (holds_nul(name)) return fail("an environment variable name holds a NUL byte");
  if (o.cwd && holds_nul(o.cwd->native())) return fail("the working folder holds a NUL byte");
  return {};
}

}  // namespace

Result<std::shared_ptr<Child>> spawn(const SpawnOptions& options) {
  if (auto checked = check_texts(options); !checked) return fail(std::move(checked.error()));
  std::vector<std::string> env = build_environment(options.env);
  auto program = resolve_program(options.program, env);
  if (!program) return fail(std::move(program.error()));
  // The program was found on the PATH as given (each entry passed over
  // named); the child gets only its judged entries.
  judge_child_search_path(env);
  // Never this process's working folder, which may be anyone's.
  const std::filesystem::path folder =
      options.cwd_fd >= 0 ? std::filesystem::path() : options.cwd.value_or(default_child_folder());

  FileActions fa;
  Attributes attr;
  if (!fa.ok() || !attr.ok()) return fail(errno_text(ENOMEM));

  ExecPlan plan;
  UniqueFd our_in, our_out, our_err, their_in, their_out, their_err;
  if (auto s = wire(fa, plan.streams[0], 0, options.stdin_mode, our_in, their_in); !s) return fail(std::move(s.error()));
  if (auto s = wire(fa, plan.streams[1], 1, options.stdout_mode, our_out, their_out, options.stdout_fd); !s)
    return fail(std::move(s.error()));
  if (auto s = wire(fa, plan.streams[2], 2, options.stderr_fd >= 0 ? Stdio::Fd : options.stderr_mode, our_err, their_err,
                    options.stderr_fd);
      !s)
    return fail(std::move(s.error()));
  if (options.cwd_fd >= 0) {
    if (int rc = ::posix_spawn_file_actions_addfchdir_np(fa.get(), options.cwd_fd)) return fail(errno_text(rc));
  } else if (int rc = ::posix_spawn_file_actions_addchdir_np(fa.get(), folder.c_str())) {
    return fail(errno_text(rc));
  }
  // The child keeps only its standard streams (and the descriptor passed
  // on), whatever other code opened without close-on-exec.
  if (options.pass_fd >= 0)
    if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), options.pass_fd, 3)) return fail(errno_text(rc));
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), options.pass_fd >= 0 ? 4 : 3))
    return fail(errno_text(rc));

  // Default dispositions (SIGPIPE is ignored here) and no blocked signals.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    ::posix_spawnattr_setpgroup(attr.get(), 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(attr.get(), flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A child that must not outlive the program is forked by the keeper's
  // thread, so that it can carry the parent-death signal.
  bool forked = false;
  if (options.dies_with_program) {
    plan.cwd = folder.c_str();
    plan.cwd_fd = options.cwd_fd;
    plan.pass_fd = options.pass_fd;
    plan.own_group = options.own_process_group;
    plan.parent = ::getpid();
    plan.path = program->c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    std::expected<pid_t, int> started = std::unexpected(0);
    forked = SpawnKeeper::current().run([&] { started = fork_planned(plan); });
    if (forked && !started) return fail(errno_text(started.error()));
    if (forked) pid = *started;
  }
  if (!forked)
    if (int rc = ::posix_spawn(&pid, program->c_str(), fa.get(), attr.get(), argv.data(), envp.data()))
      return fail(errno_text(rc));

  // Nobody else reaps our children, so the pid still names this child here.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (options.dies_with_program) guard_child(pid, pidfd);
  std::shared_ptr<Child> child(new Child(pid, pidfd, std::move(our_in), std::move(our_out), std::move(our_err)));
  child->group_leader_ = options.own_process_group;
  return child;
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace korv::process
