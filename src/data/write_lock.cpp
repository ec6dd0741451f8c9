#include "data/write_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/sys_error.hpp"
#include "data/data_folder.hpp"
#include "data/pending_saves.hpp"

namespace korv::data {

using process::UniqueFd;

WriteLock::~WriteLock() {
  if (file_) {
    // Removed while still held: a copy that opened it meanwhile finds it gone
    // once its flock goes through, and makes a new one.
    ::unlinkat(folder_.get(), name_.c_str(), 0);
    ::flock(file_.get(), LOCK_UN);
  }
  // Explicitly: a child forked meanwhile may still share the description.
  if (folder_) ::flock(folder_.get(), LOCK_UN);
}

Result<WriteLock> lock_write_in_place(const struct stat& file, std::string_view name, std::chrono::milliseconds wait) {
  auto failed = [&](int err) { return fail("Failed to lock {}: {}", name, errno_text(err)); };
  auto data = data_dir();
  if (!data) return WriteLock();
  UniqueFd data_fd(::open(data->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data_fd) {
    if (errno == ENOENT) return WriteLock();
    return failed(errno);
  }
  // Made only where it is missing (the start makes it): a full disk makes
  // no folder, but still takes a lock file into one.
  const std::string locks(kLocksFolder);
  auto open_locks = [&] { return UniqueFd(::openat(data_fd.get(), locks.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); };
  UniqueFd folder = open_locks();
  if (!folder && errno == ENOENT) {
    if (::mkdirat(data_fd.get(), locks.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
    folder = open_locks();
  }
  if (!folder) return failed(errno);
  const std::string lock_name = fmt::format("{}-{}.lock", static_cast<unsigned long long>(file.st_dev),
                                            static_cast<unsigned long long>(file.st_ino));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto time_left = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  };
  // Shared among the holders of lock files; held alone by one that could
  // not make its own.
  if (auto shared = files::lock_open_file(folder.get(), name, time_left(), files::FlockKind::Shared); !shared)
    return fail(std::move(shared.error()));
  for (;;) {
    UniqueFd fd(::openat(folder.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd && (errno == ENOSPC || errno == EDQUOT)) {
      // No room for the file: the folder alone, which needs none. The save
      // goes on unrecorded for the same want of room. Its shared hold is let
      // go first: two such takers would each keep the other out.
      ::flock(folder.get(), LOCK_UN);
      if (auto alone = files::lock_open_file(folder.get(), name, time_left()); !alone) return fail(std::move(alone.error()));
      return WriteLock(std::move(folder), UniqueFd(), std::string());
    }
    if (!fd) return failed(errno);
    struct stat held {}, now {};
    if (::fstat(fd.get(), &held) != 0) return failed(errno);
    if (!S_ISREG(held.st_mode)) return fail("Failed to lock {}: Not a regular file", name);
    if (auto locked = files::lock_open_file(fd.get(), name, time_left()); !locked) return fail(std::move(locked.error()));
    // The holder before us removed the file it held: the lock is the one
    // at the name now.
    const int found = ::fstatat(folder.get(), lock_name.c_str(), &now, AT_SYMLINK_NOFOLLOW);
    if (found == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
      return WriteLock(std::move(folder), std::move(fd), lock_name);
    if (found != 0 && errno != ENOENT) return failed(errno);
  }
}

void make_save_folders() {
  auto data = data_dir();
  if (!data) return;
  UniqueFd data_fd(::open(data->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data_fd) return;
  for (std::string_view folder : {kLocksFolder, kPendingSavesFolder})
    (void)::mkdirat(data_fd.get(), std::string(folder).c_str(), 0700);
}

}  // namespace korv::data
