/*
 * Runs the other user as a forked child steered by two pipes. The child writes a byte once its
 * inotify watch is in place, and start() returns a swapper only after reading it, so an entry
 * created after that is seen. swap() sends the go byte and reaps the child, whose exit code 0
 * means the exchange was made.
 */
#include "support/name_swapper.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace korv::test {

namespace fs = std::filesystem;

namespace {

// In the child: 0 once swapped, else a code saying how far it got.
int swap_once(const fs::path& folder, const std::string& prefix, uid_t uid, int ready, int go) {
  // Groups go before the user id: once the uid is dropped, the process may no longer change them.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return 10;
  const fs::path thief = folder / "thief";
  // The chmod is needed because mkdir's mode is cut down by the umask.
  if (::mkdir(thief.c_str(), 0777) != 0 || ::chmod(thief.c_str(), 0777) != 0) return 11;
  if (::symlink(thief.c_str(), (folder / "bait").c_str()) != 0) return 12;
  const int in = ::inotify_init1(IN_CLOEXEC);
  if (in < 0 || ::inotify_add_watch(in, folder.c_str(), IN_CREATE) < 0) return 13;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 14;
  char c = 'R';
  if (::write(ready, &c, 1) != 1) return 15;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd p{.fd = in, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20'000) != 1) return 16;
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n <= 0) return 17;
    // One read can return several events of varying size, so each step is the fixed header plus
    // that event's own name length.
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->len == 0 || !std::string(e->name).starts_with(prefix)) continue;
      // Blocks until swap() writes; if the parent closes its end instead, read returns 0 and the
      // child exits with 19.
      if (::read(go, &c, 1) != 1) return 19;
      if (::renameat2(dir, e->name, dir, "bait", RENAME_EXCHANGE) != 0) return 18;
      return 0;
    }
  }
}

}  // namespace

Result<NameSwapper> NameSwapper::start(const fs::path& folder, const std::string& prefix, uid_t uid) {
  if (::geteuid() != 0) return fail("another user needs root");
  int fds[2], go[2];
  if (::pipe2(fds, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) return fail("fork: {}", std::strerror(errno));
  if (pid == 0) {
    ::close(fds[0]);
    ::close(go[1]);
    ::alarm(30);
    ::_exit(swap_once(folder, prefix, uid, fds[1], go[0]));
  }
  ::close(fds[1]);
  ::close(go[0]);
  // Built before the ready byte is read, so that on a failed setup its destructor kills and reaps
  // the child and closes both pipes.
  NameSwapper swapper(folder, pid, fds[0], go[1]);
  char c = 0;
  if (::read(fds[0], &c, 1) != 1) return fail("the other user could not set up in {}", folder.string());
  return swapper;
}

// The source is left with -1 in each handle, so its destructor neither kills the child nor closes
// the pipes.
NameSwapper::NameSwapper(NameSwapper&& other) noexcept
    : folder_(std::move(other.folder_)),
      pid_(std::exchange(other.pid_, -1)),
      report_(std::exchange(other.report_, -1)),
      go_(std::exchange(other.go_, -1)),
      swapped_(other.swapped_) {}

bool NameSwapper::swap() {
  // The first call gives up the pid, so a second returns false and the destructor does not signal
  // a child already reaped.
  if (pid_ < 0) return false;
  const char c = 'G';
  (void)!::write(go_, &c, 1);
  int status = 0;
  ::waitpid(std::exchange(pid_, -1), &status, 0);
  swapped_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return swapped_;
}

NameSwapper::~NameSwapper() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (report_ >= 0) ::close(report_);
  if (go_ >= 0) ::close(go_);
}

std::size_t files_below(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) ++n;
  return n;
}

}  // namespace korv::test
