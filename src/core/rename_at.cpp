#include "core/rename_at.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korv::files {
namespace {

// A plain rename after a check of our own that `to` is free.
int rename_if_free(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  struct stat st{};
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

// A link the file system refuses as such (none at all, or none for this
// file), where a rename still goes through.
bool links_refused(int err) { return err == EPERM || err == EOPNOTSUPP || err == EMLINK; }

}  // namespace

int rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // Anything but a folder: a new link, which never replaces, then the old
  // name's removal.
  struct stat st{};
  if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
      ::unlinkat(from_dir, from.c_str(), 0);
      return 0;
    }
    if (!links_refused(errno)) return errno;
  }
  return rename_if_free(from_dir, from, to_dir, to);
}

}  // namespace korv::files
