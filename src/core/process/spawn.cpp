#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <set>

#include "core/process.hpp"
#include "core/process/child_guard.hpp"
#include "core/sys_error.hpp"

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
      auto name = entry.substr(0, entry.find('='));
      if (!dropped.contains(name)) out.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : env.set) out.push_back(name + "=" + value);
  return out;
}

std::optional<std::string_view> lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string_view(entry).substr(name.size() + 1);
  return std::nullopt;
}

// execvp's search, on the child's PATH: the first executable regular file.
Result<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return fail(errno_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string_view path = lookup(env, "PATH").value_or("/bin:/usr/bin");
  int first_error = ENOENT;
  for (;;) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      first_error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return fail(errno_text(first_error));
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

// Wires one standard stream; `ours` gets this process's end of a pipe.
Status wire(FileActions& fa, int target, Stdio mode, UniqueFd& ours, UniqueFd& theirs, int given_fd = -1) {
  switch (mode) {
    case Stdio::Inherit:
      return {};
    case Stdio::Fd:
      if (given_fd < 0) return fail(errno_text(EBADF));
      if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), given_fd, target)) return fail(errno_text(rc));
      return {};
    case Stdio::Null:
      if (int rc = ::posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0))
        return fail(errno_text(rc));
      return {};
    case Stdio::Pipe: {
      UniqueFd r, w;
      if (auto made = make_pipe(r, w); !made) return made;
      ours = std::move(target == 0 ? w : r);
      theirs = std::move(target == 0 ? r : w);
      if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), theirs.get(), target)) return fail(errno_text(rc));
      return {};
    }
  }
  return {};
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A NUL byte would end the C string the child gets there, so it would act on
// a shorter, different text; an "=" in a name would move the rest into the
// value. Nothing starts then.
Status check_texts(const SpawnOptions& o) {
  if (holds_nul(o.program)) return fail("the program name holds a NUL byte");
  for (std::size_t i = 0; i < o.args.size(); ++i)
    if (holds_nul(o.args[i])) return fail("argument {} holds a NUL byte", i + 1);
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

  FileActions fa;
  Attributes attr;
  if (!fa.ok() || !attr.ok()) return fail(errno_text(ENOMEM));

  UniqueFd our_in, our_out, our_err, their_in, their_out, their_err;
  if (auto s = wire(fa, 0, options.stdin_mode, our_in, their_in); !s) return fail(std::move(s.error()));
  if (auto s = wire(fa, 1, options.stdout_mode, our_out, their_out, options.stdout_fd); !s) return fail(std::move(s.error()));
  if (options.stderr_fd >= 0) {
    if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), options.stderr_fd, 2)) return fail(errno_text(rc));
  } else if (auto s = wire(fa, 2, options.stderr_mode, our_err, their_err); !s) {
    return fail(std::move(s.error()));
  }
  if (options.cwd)
    if (int rc = ::posix_spawn_file_actions_addchdir_np(fa.get(), options.cwd->c_str())) return fail(errno_text(rc));
  // The child keeps only its standard streams, whatever other code opened
  // without close-on-exec.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3)) return fail(errno_text(rc));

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
