#pragma once
// Child processes over posix_spawn.
//
//   process::SpawnOptions o{.program = "node", .args = {"index.js", "agent-list"}};
//   o.env.set["KV_CREDENTIAL_IPC_PORT"] = "4100";
//   o.env.unset.push_back("NODE_OPTIONS");
//   auto out = process::run(o, std::chrono::steady_clock::now() + 30s);
//
// Every descriptor this runner opens is close-on-exec, and children get only
// their three standard streams (everything from 3 up is closed in the child,
// but for the one descriptor a caller passes on as 3),
// so a second child never holds the first one's pipe open. Children start with
// default signal dispositions and an empty signal mask. A Child is shared
// between threads: kill, wait and try_wait may race, and a kill after the
// child was reaped does nothing (signals go through a pidfd, never to a pid
// that may have been reused).
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/unique_fd.hpp"
#include "core/result.hpp"

namespace korv::process {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

enum class Stdio {
  Null,     // the null device
  Pipe,     // a pipe to this process
  Inherit,  // this process's own stream
  Fd,       // a descriptor of this process (SpawnOptions::stdout_fd / stderr_fd), not closed by spawn
};

// The child's environment: this process's environment (when inherit), minus
// `unset`, plus `set` (a name in both is set).
struct Environment {
  bool inherit = true;
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
};

struct SpawnOptions {
  // A path, or a name without a slash that is looked up on the PATH of the
  // child's environment (/bin:/usr/bin when it has none), in its absolute
  // entries only and only where no other user could have put it
  // (core/trusted_programs.hpp). The child itself gets that PATH's judged
  // folders only.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  Environment env;
  // The child's working folder; when absent (and no cwd_fd), the data folder
  // or "/" (core/process/child_surroundings.hpp), never this process's own.
  std::optional<std::filesystem::path> cwd;
  // The child's working folder by descriptor (an O_PATH folder will do),
  // entered with fchdir: a folder held here, so the child starts in that very
  // folder whatever its path leads to by then. Used in place of `cwd`.
  int cwd_fd = -1;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // The descriptor of this process for a Stdio::Fd standard output.
  int stdout_fd = -1;
  // A descriptor of this process that becomes the child's standard error
  // (a log file; it may be the same as stdout_fd); stderr_mode is then not used.
  int stderr_fd = -1;
  // A descriptor of this process (an O_PATH folder will do) that the child
  // gets as its descriptor 3, the one it keeps above the standard streams:
  // a folder held here, which the child reaches as "/proc/self/fd/3"
  // whatever its path leads to by then.
  int pass_fd = -1;
  // The child leads a process group of its own (its descendants join it
  // unless they leave), so kill_group() reaches all of them.
  bool own_process_group = false;
  // Killed (with the process group it leads, if any) as soon as this process
  // ends, on every road out, SIGKILL included. Off only for a child meant to
  // outlive the program (the desktop opener's fire-and-forget start).
  bool dies_with_program = true;
  // The caller's own names of arguments that carry its callers' text, by
  // index into args: a NUL byte there is refused by that name ("voiceId
  // holds a NUL byte") rather than by the argument's number.
  std::map<std::size_t, std::string> arg_keys;
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool core_dumped = false;

  bool success() const { return code && *code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)" or "signal: 11 (SIGSEGV) (core dumped)".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The process id it was started with (kept after the child is reaped: for
  // logs and for tracking lists; never signal it yourself, use kill()).
  pid_t pid() const { return pid_; }

  // Writes all bytes to the child's standard input. Fails (never raises
  // SIGPIPE) when stdin is not a pipe, was closed, or the child closed its end.
  Status write_stdin(std::string_view bytes);
  // The same, giving up at the deadline ("timed out") when the child does
  // not read. When part of the bytes went out, our end of its standard input
  // is closed then, so the child never sees a cut message run into the next.
  Status write_stdin(std::string_view bytes, Deadline deadline);
  // Closes our end of the child's standard input (the child sees end of file).
  void close_stdin();
  bool has_stdin() const;
  // Takes our end of the child's standard input (invalid when not a pipe).
  UniqueFd take_stdin();

  // Takes the read end of the child's standard output or error: the caller
  // owns it from then on (for LineReader, read_all or a drain thread). An
  // invalid UniqueFd when the stream is not a pipe or was taken already.
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Blocks until the child ends and reaps it. Any number of threads may wait.
  Result<ExitStatus> wait();
  // The status if the child has ended (reaping it), nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // try_wait() for a group leader (own_process_group): once the leader has
  // ended, the rest of its group gets the signal before the leader is reaped
  // (until then its id still names the group), so descendants that outlived
  // it do not linger. The same as try_wait() for any other child.
  Result<std::optional<ExitStatus>> try_wait_group(int sig = SIGKILL);
  // Waits until the child ends or the deadline passes (nothing then).
  Result<std::optional<ExitStatus>> wait_for(Deadline deadline);
  // The status once reaped.
  std::optional<ExitStatus> status() const;

  // Sends a signal (the forced kill by default). Succeeds without doing
  // anything once the child has ended.
  Status kill(int sig = SIGKILL);
  // Signals the child's whole process group (own_process_group) while the
  // leader is not reaped, so the group id cannot name anyone else; a child
  // in this process's group gets kill() instead.
  Status kill_group(int sig = SIGKILL);

 private:
  friend Result<std::shared_ptr<Child>> spawn(const SpawnOptions&);
  Child(pid_t pid, int pidfd, UniqueFd in, UniqueFd out, UniqueFd err);
  Result<std::optional<ExitStatus>> reap_locked();

  const pid_t pid_;
  mutable std::mutex mutex_;  // status_, reaping and signalling
  int pidfd_;                 // -1 when the kernel gave none; closed only in the destructor
  std::optional<ExitStatus> status_;
  bool lost_ = false;  // reaped by someone else: never signalled again
  bool group_leader_ = false;
  mutable std::mutex stdin_mutex_;
  UniqueFd stdin_;
  std::mutex output_mutex_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Starts a child. The error is the system's description of why it could not
// start ("No such file or directory"), or names the text that holds a NUL
// byte ("argument 2 holds a NUL byte", or by its key in arg_keys): such a
// child is never started, since it would get the text cut short at the NUL.
Result<std::shared_ptr<Child>> spawn(const SpawnOptions& options);

struct Output {
  ExitStatus status;
  std::string out;  // empty for a stream that was not a pipe
  std::string err;
  bool timed_out = false;  // the deadline passed: the child was killed (or had ended but kept its output open)
};

// Starts a child, writes `input` to its standard input when that is a pipe
// (then closes it), drains standard output and error together so neither can
// stall the child, and reaps it. At the deadline the child is killed and
// reaped, and what was read until then is returned with timed_out set.
Result<Output> run(const SpawnOptions& options, std::optional<Deadline> deadline = std::nullopt,
                   std::string_view input = {});

// Kills now every running child started with dies_with_program, and waits up
// to about a second until they have ended. Async-signal-safe: the crash path
// calls it before the process ends.
void kill_guarded_children() noexcept;

// Reads a descriptor to its end.
Result<std::string> read_all(int fd);

// Reads lines from a descriptor (a child's output). A line is returned without
// its "\n"; a last line without one is still returned.
class LineReader {
 public:
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}
  // The next line, nothing at end of file, or the read error.
  Result<std::optional<std::string>> next_line();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // no newline before this
  bool eof_ = false;
};

// The program ignores SIGPIPE so that a write to a closed pipe or socket fails
// with EPIPE instead of ending the process. The entry point calls this first.
void ignore_sigpipe();

}  // namespace korv::process
