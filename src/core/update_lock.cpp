#include "core/update_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/process/unique_fd.hpp"
#include "core/sys_error.hpp"

namespace korv::files {

namespace fs = std::filesystem;

struct UpdateLock::Slot {
  std::recursive_mutex in_process;
  int fd = -1;     // the held lock file while depth > 0 (-1: its folder is missing)
  int depth = 0;   // how often the holding thread has taken it
};

namespace {

// One slot per lock file for the life of the process, so a holder's pointer
// stays valid.
UpdateLock::Slot& slot_for(const fs::path& lock_path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<UpdateLock::Slot>, std::less<>> slots;
  std::lock_guard lock(registry_mutex);
  auto& slot = slots[lock_path.native()];
  if (!slot) slot = std::make_unique<UpdateLock::Slot>();
  return *slot;
}

// Tries the lock until it is ours or `wait` has passed. A copy holds
// it for the few milliseconds of one read and write, so a short pause between
// tries costs little, and no thread is left waiting on a copy that stopped.
Status wait_for_flock(int fd, std::string_view name, std::chrono::milliseconds wait, int how) {
  constexpr auto kPause = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPause);
    if (::flock(fd, how | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return fail("Failed to lock {}: {}", name, errno_text(errno));
  }
  return fail("Another copy of the program is still writing {}", name);
}

// The lock file opened and locked; -1 when its folder does not exist.
Result<int> open_locked(const fs::path& lock_path, std::string_view name, std::chrono::milliseconds wait) {
  process::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) {
    if (errno == ENOENT) return -1;
    return fail("Failed to lock {}: {}", name, errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("Failed to lock {}: {}", name, errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Failed to lock {}: Not a regular file", name);
  if (auto locked = lock_open_file(fd.get(), name, wait); !locked) return fail(std::move(locked.error()));
  return fd.release();
}

}  // namespace

Status lock_open_file(int fd, std::string_view name, std::chrono::milliseconds wait, FlockKind kind) {
  const int how = kind == FlockKind::Shared ? LOCK_SH : LOCK_EX;
  int rc = 0;
  do rc = ::flock(fd, how | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  if (errno != EWOULDBLOCK) return fail("Failed to lock {}: {}", name, errno_text(errno));
  return wait_for_flock(fd, name, wait, how);
}

UpdateLock::~UpdateLock() {
  if (!slot_) return;
  if (--slot_->depth == 0 && slot_->fd >= 0) {
    // Explicitly: a child forked meanwhile may still share the description.
    ::flock(slot_->fd, LOCK_UN);
    ::close(slot_->fd);
    slot_->fd = -1;
  }
  slot_->in_process.unlock();
}

fs::path update_lock_path(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().native() + ".lock");
}

Result<UpdateLock> lock_for_update(const fs::path& target, std::chrono::milliseconds wait) {
  const fs::path lock_path = update_lock_path(target);
  UpdateLock::Slot& slot = slot_for(lock_path);
  slot.in_process.lock();
  if (slot.depth == 0) {
    auto fd = open_locked(lock_path, target.filename().native(), wait);
    if (!fd) {
      slot.in_process.unlock();
      return fail(std::move(fd.error()));
    }
    slot.fd = *fd;
  }
  ++slot.depth;
  return UpdateLock(&slot);
}

}  // namespace korv::files
