/*
 * Tries numbered names in turn and lets the rename itself report a taken one, so where the flag
 * works no gap lies between check and move.
 */
#include "core/set_aside.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/sys_error.hpp"

namespace korv::files {

Status set_aside(const std::filesystem::path& path) {
  constexpr int kMaxCopies = 1000;
  for (int n = 1; n <= kMaxCopies; ++n) {
    std::filesystem::path backup = path;
    backup += n == 1 ? std::string(".unreadable") : fmt::format(".unreadable ({})", n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {  // a file system without the flag
      struct stat st {};
      // A plain rename would replace an existing backup, so a taken name is skipped here first.
      if (::lstat(backup.c_str(), &st) == 0) continue;
      if (::rename(path.c_str(), backup.c_str()) == 0) return {};
      err = errno;
    }
    // EEXIST moves on to the next name; another error ends the search.
    if (err != EEXIST) return fail(errno_text(err));
  }
  return fail("too many damaged copies");
}

}  // namespace korv::files
