#include "data/item_lifetime.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/process/unique_fd.hpp"

namespace korv::data {
namespace {

using process::UniqueFd;

// Marks no item has: an item found to be another one is never the one noted.
const Lifetime kNoItemsLife{"-", "-"};

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The generation, through a descriptor that may take the request: an O_PATH
// one takes none, so a folder or file is opened again for it.
std::string generation_of(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return {};
  // The kernel writes an int at the start; a file system that hands every
  // item 0 keeps none.
  auto value = [](long generation) {
    const auto v = static_cast<unsigned int>(generation & 0xffffffffL);
    return v == 0 ? std::string() : std::to_string(v);
  };
  long generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) return value(generation);
  if (errno != EBADF) return {};
  UniqueFd readable(S_ISDIR(st.st_mode)
                        ? ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                        : ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat now {};
  if (!readable || ::fstat(readable.get(), &now) != 0 || !same_inode(now, st)) return {};
  if (::ioctl(readable.get(), FS_IOC_GETVERSION, &generation) == 0) return value(generation);
  return {};
}

}  // namespace

Lifetime lifetime_of(int fd, const struct stat& st) {
  Lifetime life;
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) &&
      (sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0))
    life.birth = fmt::format("{}.{:09}", static_cast<long long>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec);
  life.generation = generation_of(fd, st);
  return life;
}

Lifetime lifetime_at(int dir, const std::string& name, const struct stat& st) {
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(now, st)) return kNoItemsLife;
  // Only a file or a folder is opened for reading (a device never is).
  UniqueFd fd;
  if (S_ISREG(now.st_mode) || S_ISDIR(now.st_mode))
    fd.reset(::openat(dir, name.c_str(),
                      O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (S_ISDIR(now.st_mode) ? O_DIRECTORY : 0)));
  if (!fd) fd.reset(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &now) != 0 || !same_inode(now, st)) return kNoItemsLife;
  return lifetime_of(fd.get(), now);
}

bool same_life(const Lifetime& noted, const Lifetime& now) {
  return (noted.birth.empty() || noted.birth == now.birth) &&
         (noted.generation.empty() || noted.generation == now.generation);
}

}  // namespace korv::data
