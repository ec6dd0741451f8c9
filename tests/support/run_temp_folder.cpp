#include "support/run_temp_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace korv::test {
namespace {

// Never destroyed: the removal at exit runs after static destructors.
const std::filesystem::path* folder = nullptr;
pid_t owner = 0;

void remove_folder() {
  // A forked child (a death test) that exits leaves it to the parent.
  if (::getpid() != owner) return;
  std::error_code ec;
  std::filesystem::remove_all(*folder, ec);
}

// The program's own home and desktop folders, in the run's folder: what a
// test, a library (GTK's and the GPU driver's caches, dconf) or a child
// writes under the home by default never lands in the user's. The runtime
// folder stays the session's: its D-Bus and keyring sockets are there.
void set_run_home_folders(const std::filesystem::path& run) {
  const std::filesystem::path home = run / "home";
  const std::pair<const char*, std::filesystem::path> places[] = {
      {"HOME", home},
      {"XDG_CACHE_HOME", home / ".cache"},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"XDG_DATA_HOME", home / ".local/share"},
      {"XDG_STATE_HOME", home / ".local/state"},
  };
  for (const auto& [name, path] : places) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec || ::chmod(path.c_str(), 0700) != 0) std::abort();
    ::setenv(name, path.c_str(), 1);
  }
}

}  // namespace

const std::filesystem::path& run_temp_folder() {
  if (folder) return *folder;
  std::string pattern = (std::filesystem::temp_directory_path() / "korv-run-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  // Open to every user as /tmp is: tests play other users (setpriv) who make
  // files in the temporary folder.
  if (::chmod(pattern.c_str(), 01777) != 0) std::abort();
  ::setenv("TMPDIR", pattern.c_str(), 1);
  folder = new std::filesystem::path(pattern);
  set_run_home_folders(*folder);
  owner = ::getpid();
  std::atexit(remove_folder);
  return *folder;
}

}  // namespace korv::test
