#pragma once
// One writer at a time for a shared file's read-modify-write, between the
// threads of this process and between copies of the program on one home
// folder (a user may start it twice; both save into the same data folder).
//
//   auto lock = files::lock_for_update(data / "businesses.json");
//   if (!lock) return fail(std::move(lock.error()));
//   ... read the file, change it, write it back ...
//
// The lock is an flock on the empty sibling ".{name}.lock", opened afresh
// by each holder (an flock belongs to its open file description, so two
// descriptors of one process exclude each other too), behind a mutex per
// lock file that keeps this process's threads in line and lets a thread
// that holds the lock take it again. A lock file that another copy holds is
// waited for at most kUpdateLockWait: a copy that stopped while holding it
// makes the change fail with a clear text rather than hang the caller. When
// the file's folder does not exist yet the lock holds within this process
// only: no other copy has written anything there to lose.
#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace korv::files {

inline constexpr std::chrono::seconds kUpdateLockWait{10};

class UpdateLock {
 public:
  struct Slot;
  explicit UpdateLock(Slot* slot) : slot_(slot) {}
  UpdateLock(UpdateLock&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  UpdateLock& operator=(UpdateLock&&) = delete;
  UpdateLock(const UpdateLock&) = delete;
  ~UpdateLock();

 private:
  Slot* slot_;
};

// The sibling that holds the lock of `target`.
std::filesystem::path update_lock_path(const std::filesystem::path& target);

// Takes the lock of `target`; the holder's thread must release it (the
// value's end). Fails with "Another copy of the program is still writing
// {name}" once another copy has held it for `wait`, or the system's text when
// the lock file cannot be opened.
Result<UpdateLock> lock_for_update(const std::filesystem::path& target,
                                   std::chrono::milliseconds wait = kUpdateLockWait);

// Takes an exclusive flock on the open file `fd` itself (a shared one for
// Shared), waited for as the lock above ("Another copy of the program is
// still writing {name}").
enum class FlockKind { Exclusive, Shared };
Status lock_open_file(int fd, std::string_view name, std::chrono::milliseconds wait = kUpdateLockWait,
                      FlockKind kind = FlockKind::Exclusive);

}  // namespace korv::files
