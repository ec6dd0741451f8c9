#include "run_folder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace korv::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "korv-bench-run-";
fs::path g_folder;

// Folders of earlier runs of this user whose process is gone.
void remove_left_by_dead_runs(const fs::path& base) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + kPrefix.size(), &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::fprintf(stderr, "[bench] removing %s, left by an interrupted run\n", entry.path().c_str());
    fs::remove_all(entry.path(), ec);
  }
}

// A child that outlives this process only as long as it takes to remove the
// folder: it reads a pipe whose only writer is this process, so the read
// ends when this process does, on any road. It leaves the terminal's process
// group, so the Ctrl-C that ends the run does not end it too.
void start_janitor(const fs::path& folder) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid > 0) {
    ::close(fds[0]);
    return;  // the write end stays open, unseen by children (close-on-exec)
  }
  ::close(fds[1]);
  ::setsid();
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  char byte;
  while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  ::_exit(0);
}

}  // namespace

void enter_run_folder() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return;
  remove_left_by_dead_runs(base);
  const fs::path folder = base / (std::string(kPrefix) + std::to_string(::getpid()));
  fs::remove_all(folder, ec);  // an earlier run under the same process id
  if (::mkdir(folder.c_str(), 0700) != 0) {
    std::perror("[bench] cannot make the run's temporary folder");
    return;
  }
  g_folder = folder;
  start_janitor(folder);
  ::setenv("TMPDIR", folder.c_str(), 1);
}

void leave_run_folder() {
  if (g_folder.empty()) return;
  std::error_code ec;
  fs::remove_all(g_folder, ec);
}

}  // namespace korv::bench
