#pragma once
// One writer at a time over a file written in place, between the threads of
// this process and the copies of the program on one home folder:
//
//   auto lock = data::lock_write_in_place(st, "a.txt");   // st: the open file's fstat
//   if (!lock) return fail(std::move(lock.error()));
//   ... write over the file ...
//
// The lock is an flock on "{device}-{inode}.lock" in the data folder's
// "locks" folder, which is the user's alone, never a lock on the file itself:
// anyone who may read a file can flock it, so a lock there could be held
// against the save by another user's process, and the save could not tell
// that holder from another copy. A holder of this one is always a copy of
// the program. The holder removes its lock file before it lets go, so the
// folder keeps nothing; a taker that then finds another file at the name
// (or none) takes the new one. Each holder also holds the "locks" folder
// itself shared; where the data folder's disk has no room for a lock file
// (ENOSPC, EDQUOT: out of blocks or inodes), the lock is that folder held
// alone, which needs none, and keeps every other write in place out while
// it lasts.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/process/unique_fd.hpp"
#include "core/result.hpp"
#include "core/update_lock.hpp"

namespace korv::data {

inline constexpr std::string_view kLocksFolder = "locks";

class WriteLock {
 public:
  WriteLock() = default;  // no lock: the home folder has no data folder
  // `folder` is the locks folder, held; `file` the lock file at `name` in
  // it, none where the folder is held alone.
  WriteLock(process::UniqueFd folder, process::UniqueFd file, std::string name)
      : folder_(std::move(folder)), file_(std::move(file)), name_(std::move(name)) {}
  WriteLock(WriteLock&&) = default;
  WriteLock& operator=(WriteLock&&) = delete;
  ~WriteLock();

 private:
  process::UniqueFd folder_, file_;
  std::string name_;
};

// Takes the lock of the file whose fstat is `file`. Another copy's hold is
// waited for at most `wait`, then this fails with "Another copy of the
// program is still writing {name}"; a lock file that cannot be made fails
// with "Failed to lock {name}: {the system's text}". Without a data folder
// no copy of the program has run on this home folder, and the lock holds
// nothing.
Result<WriteLock> lock_write_in_place(const struct stat& file, std::string_view name,
                                      std::chrono::milliseconds wait = files::kUpdateLockWait);

// Makes the folders a save needs in the data folder of the home folder, the
// "locks" folder and the records' "pending-saves", where they are missing:
// called at start, so that a save in place of a file on another disk still
// locks and records itself once the data folder's disk is full (a new lock
// file or record takes no room a new folder would). Nothing without a data
// folder; never fails.
void make_save_folders();

}  // namespace korv::data
