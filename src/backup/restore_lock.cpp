#include "backup/restore_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/sys_error.hpp"
#include "core/update_lock.hpp"

namespace korv::backup {

namespace fs = std::filesystem;

Result<RestoreLock> RestoreLock::take(const fs::path& data_dir, std::chrono::milliseconds wait) {
  const fs::path path = data_dir.parent_path() / (data_dir.filename().native() + ".restore.lock");
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    process::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return fail(errno_text(errno));
    struct stat held{};
    if (::fstat(fd.get(), &held) != 0) return fail(errno_text(errno));
    if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) return fail("{} is not the program's own lock file", path.string());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (auto locked = files::lock_open_file(fd.get(), path.filename().native(), std::max(left, std::chrono::milliseconds(0)));
        !locked)
      return fail("another copy of the program is moving the data folder");
    // The holder before may have removed the file while this copy waited:
    // a lock on a name that no longer stands locks nothing.
    struct stat named{};
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      return RestoreLock(path, std::move(fd));
  }
}

RestoreLock::~RestoreLock() {
  if (!fd_) return;
  ::unlink(path_.c_str());  // while held: a copy waiting on it then takes a new one
  ::flock(fd_.get(), LOCK_UN);
}

}  // namespace korv::backup
