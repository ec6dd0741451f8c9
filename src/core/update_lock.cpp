#include "core/update_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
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

// The lock's wait without a bound of its own: the flock belongs to the open
// file description, so a thread of its own can wait in the kernel's queue
// (woken the moment the other copy lets go) on a duplicate descriptor while
// the caller waits with a deadline. A waiter the caller gave up on lets the
// lock go as soon as it gets it.
Status wait_for_flock(int fd, std::string_view name) {
  struct Waiter {
    std::mutex m;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
    int err = 0;
  };
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail("Failed to lock {}: {}", name, errno_text(errno));
  auto waiter = std::make_shared<Waiter>();
  try {
    std::thread([waiter, own] {
      int rc = 0;
      do rc = ::flock(own, LOCK_EX);
      while (rc != 0 && errno == EINTR);
      const int err = rc == 0 ? 0 : errno;
      std::lock_guard lock(waiter->m);
      if (waiter->abandoned && rc == 0) ::flock(own, LOCK_UN);
      // Closing a duplicate keeps the description's lock for the caller.
      ::close(own);
      waiter->done = true;
      waiter->err = err;
      waiter->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    ::close(own);
    return fail("Failed to lock {}: {}", name, e.what());
  }
  std::unique_lock lock(waiter->m);
  if (!waiter->done_cv.wait_for(lock, kUpdateLockWait, [&] { return waiter->done; })) {
    waiter->abandoned = true;
    return fail("Another copy of the program is still writing {}", name);
  }
  if (waiter->err != 0) return fail("Failed to lock {}: {}", name, errno_text(waiter->err));
  return {};
}

// The lock file opened and locked; -1 when its folder does not exist.
Result<int> open_locked(const fs::path& lock_path, std::string_view name) {
  process::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) {
    if (errno == ENOENT) return -1;
    return fail("Failed to lock {}: {}", name, errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("Failed to lock {}: {}", name, errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Failed to lock {}: Not a regular file", name);
  int rc = 0;
  do rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return fail("Failed to lock {}: {}", name, errno_text(errno));
    if (auto waited = wait_for_flock(fd.get(), name); !waited) return fail(std::move(waited.error()));
  }
  return fd.release();
}

}  // namespace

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

Result<UpdateLock> lock_for_update(const fs::path& target) {
  const fs::path lock_path = update_lock_path(target);
  UpdateLock::Slot& slot = slot_for(lock_path);
  slot.in_process.lock();
  if (slot.depth == 0) {
    auto fd = open_locked(lock_path, target.filename().native());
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
