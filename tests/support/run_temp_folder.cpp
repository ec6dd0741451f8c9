#include "support/run_temp_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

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
  owner = ::getpid();
  std::atexit(remove_folder);
  return *folder;
}

}  // namespace korv::test
