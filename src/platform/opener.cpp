#include "platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/caller_path.hpp"
#include "core/process.hpp"
#include "core/process/child_surroundings.hpp"
#include "core/trusted_programs.hpp"

extern char** environ;

namespace korv::opener {
namespace {

// How much of an opener's error output ends up in the message.
constexpr std::size_t kMaxErrorText = 2048;

std::string describe(const DesktopOpener::Candidate& candidate) {
  std::string text;
  for (const auto& part : candidate) {
    if (!text.empty()) text += ' ';
    text += part;
  }
  return text;
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever this process set for itself.
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Starts `argv` (argv[0] is the resolved path) as every child starts: in a
// folder of ours, with the judged entries of PATH only
// (core/process/child_surroundings.hpp). Returns the pid or errno.
std::expected<pid_t, int> spawn(const std::vector<std::string>& argv, FileActions& actions) {
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const auto& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);
  process::judge_child_search_path(environment);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::filesystem::path folder = process::default_child_folder();
  if (int rc = posix_spawn_file_actions_addchdir_np(actions.get(), folder.c_str())) return std::unexpected(rc);
  SpawnAttributes attributes;
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, raw[0], actions.get(), attributes.get(), raw.data(), envp.data());
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

std::string read_captured(int fd) {
  std::string text(kMaxErrorText, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  return text;
}

std::mutex g_mutex;
std::shared_ptr<Opener> g_installed;

std::shared_ptr<Opener> default_opener() {
  static const auto instance = std::make_shared<DesktopOpener>();
  return instance;
}

}  // namespace

namespace {

// The candidates of the chain passed over before one was found, each as
// "{program}: passed over ...".
using PassedOver = std::vector<std::pair<std::string, std::string>>;

// What was passed over on the way to the opener used (a copy in a folder
// others may write, earlier on the PATH, of it or of an opener before it) is
// told on standard error, once per run.
void tell_passed_over(PassedOver passed, const std::string& program, const programs::Lookup& lookup) {
  if (!lookup.passed_over.empty()) passed.emplace_back(program, lookup.passed_over_text());
  for (const auto& [name, text] : passed)
    if (programs::not_told_yet(name, text)) std::fprintf(stderr, "[Programs] %s: %s\n", name.c_str(), text.c_str());
}

// One look down the chain: the candidate passed over is kept for the texts.
void note_passed_over(const std::string& program, const programs::Lookup& lookup, std::string& text,
                      PassedOver& passed) {
  if (lookup.passed_over.empty()) return;
  text += fmt::format("; {}: {}", program, lookup.passed_over_text());
  passed.emplace_back(program, lookup.passed_over_text());
}

}  // namespace

DesktopOpener::DesktopOpener() : candidates_(default_candidates()) {}
DesktopOpener::DesktopOpener(std::vector<Candidate> candidates, std::optional<std::string> search_path)
    : candidates_(std::move(candidates)), search_path_(std::move(search_path)) {}

programs::Lookup DesktopOpener::find(const std::string& program) const {
  if (program.find('/') != std::string::npos) return {.found = program};
  return programs::find_on_path(program, search_path_ ? *search_path_ : programs::process_search_path());
}

std::vector<DesktopOpener::Candidate> DesktopOpener::default_candidates() {
  return {{"xdg-open"}, {"gio", "open"}, {"gnome-open"}, {"kde-open5"}, {"kde-open"}, {"exo-open"}, {"wslview"}};
}

DesktopOpener::ChainEnd DesktopOpener::walk(const Run& run) const {
  ChainEnd end;
  PassedOver passed;
  for (const auto& candidate : candidates_) {
    if (candidate.empty()) continue;
    if (!end.tried.empty()) end.tried += ", ";
    end.tried += describe(candidate);
    const auto lookup = find(candidate.front());
    if (!lookup.found) {
      note_passed_over(candidate.front(), lookup, end.passed_over, passed);
      continue;
    }
    tell_passed_over(passed, candidate.front(), lookup);
    std::string not_started;
    if (auto answer = run(candidate, *lookup.found, not_started)) {
      end.answer = std::move(*answer);
      return end;
    }
    // Present but not startable (bad interpreter, no permission): the next one.
    end.last_error = fmt::format("{}: {}", candidate.front(), not_started);
  }
  return end;
}

Status DesktopOpener::open(std::string_view target) {
  auto end = walk([&](const Candidate& candidate, const std::filesystem::path& path,
                      std::string& not_started) -> std::optional<Status> {
    // Error output goes to an anonymous file rather than a pipe: a program the
    // opener leaves running keeps the descriptor, and must neither block us
    // nor die of a closed pipe later.
    const int err_fd = ::memfd_create("opener-stderr", MFD_CLOEXEC);
    if (err_fd < 0) return fail("could not capture the opener's output: {}", std::strerror(errno));
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), err_fd, 2);
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    std::vector<std::string> argv = candidate;
    argv.front() = path.string();
    argv.emplace_back(target);
    const auto pid = spawn(argv, actions);
    if (!pid) {
      not_started = std::strerror(pid.error());
      ::close(err_fd);
      return std::nullopt;
    }
    const int status = wait_exit(*pid);
    const std::string output = read_captured(err_fd);
    ::close(err_fd);
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status{};

    std::string message;
    if (status < 0) {
      message = fmt::format("{} could not be waited for", candidate.front());
    } else if (WIFSIGNALED(status)) {
      message = fmt::format("{} was killed by signal {}", candidate.front(), WTERMSIG(status));
    } else {
      message = fmt::format("{} exited with status {}", candidate.front(), WEXITSTATUS(status));
    }
    if (!output.empty()) message += ": " + output;
    return fail(std::move(message));
  });
  if (end.answer) return std::move(*end.answer);
  if (!end.last_error.empty()) return fail("no desktop opener could be started ({}{})", end.last_error, end.passed_over);
  return fail("no desktop opener found (tried {}{})", end.tried, end.passed_over);
}

Status DesktopOpener::start(std::string_view target) {
  // The chain open() goes down, to the first candidate that can be started.
  auto end = walk([&](const Candidate& candidate, const std::filesystem::path& path,
                      std::string& not_started) -> std::optional<Status> {
    process::SpawnOptions options;
    options.program = path.string();
    options.args.assign(candidate.begin() + 1, candidate.end());
    options.args.emplace_back(target);
    options.stdin_mode = options.stdout_mode = options.stderr_mode = process::Stdio::Inherit;
    options.dies_with_program = false;
    auto child = process::spawn(options);
    if (!child) {
      not_started = std::move(child.error());
      return std::nullopt;
    }
    // Dropping the handle hands a running child to the reaper.
    return Status{};
  });
  if (end.answer) return std::move(*end.answer);
  // The system's text, what was tried and why a candidate was passed over:
  // callers put it after their own words.
  if (!end.last_error.empty()) return fail("no desktop opener could be started ({}{})", end.last_error, end.passed_over);
  return fail("{} (tried {}{})", std::strerror(ENOENT), end.tried, end.passed_over);
}

Opener& current() {
  // Kept alive for the calling thread until its next call, so a test that
  // swaps the opener cannot pull it from under a running open().
  thread_local std::shared_ptr<Opener> pinned;
  {
    std::lock_guard lock(g_mutex);
    pinned = g_installed ? g_installed : default_opener();
  }
  return *pinned;
}

std::shared_ptr<Opener> install(std::shared_ptr<Opener> replacement) {
  std::lock_guard lock(g_mutex);
  auto previous = std::move(g_installed);
  g_installed = std::move(replacement);
  return previous;
}

ScopedOpener::ScopedOpener(std::shared_ptr<Opener> replacement) : previous_(install(std::move(replacement))) {}
ScopedOpener::~ScopedOpener() { install(std::move(previous_)); }

// The opener gets the text as a C string: a NUL byte would have it open a
// shorter, different one. As for every child the runner starts, nothing
// starts then.
namespace {
Status usable_open_target(std::string_view target) {
  if (!paths::usable(target)) return fail("the text to open holds a NUL byte");
  return {};
}
}  // namespace

Status open_with_desktop(std::string_view target) {
  if (auto checked = usable_open_target(target); !checked) return checked;
  return current().open(target);
}
Status start_with_desktop(std::string_view target) {
  if (auto checked = usable_open_target(target); !checked) return checked;
  return current().start(target);
}

}  // namespace korv::opener
