#include "core/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/process/unique_fd.hpp"
#include "core/sys_error.hpp"

namespace korv::files {

std::expected<std::string, BoundedReadError> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                                               LastLink last_link) {
  return read_regular_file_at(AT_FDCWD, path, limit, last_link);
}

namespace {

std::unexpected<BoundedReadError> failed(BoundedReadFault fault, std::string message) {
  return std::unexpected(BoundedReadError{fault, std::move(message)});
}

struct Opened {
  process::UniqueFd fd;
  off_t size = 0;  // as stated when opened
};

// A regular file opened without waiting on it, and its stated size.
std::expected<Opened, BoundedReadError> open_regular(int dir_fd, const std::filesystem::path& path, LastLink last_link) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
  const int no_follow = last_link == LastLink::Refuse ? O_NOFOLLOW : 0;
  process::UniqueFd fd(::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | no_follow));
  struct stat st {};
  if (!fd) {
    const int err = errno;
    if (err == ELOOP && no_follow && ::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      return failed(BoundedReadFault::NotRegular, "Is a symbolic link");
    return failed(BoundedReadFault::Open, errno_text(err));
  }
  if (::fstat(fd.get(), &st) != 0) return failed(BoundedReadFault::Read, errno_text(errno));
  if (S_ISDIR(st.st_mode)) return failed(BoundedReadFault::NotRegular, errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return failed(BoundedReadFault::NotRegular, "Not a regular file");
  return Opened{std::move(fd), st.st_size};
}

// Reads `fd` (a regular file that stated `size`) to its end, within `limit`.
std::expected<std::string, BoundedReadError> read_stated(int fd, off_t size, std::size_t limit) {
  const auto stated = static_cast<std::size_t>(std::max<off_t>(size, 0));
  auto too_large = [&] {
    return failed(BoundedReadFault::TooLarge, fmt::format("File is larger than {} bytes", limit));
  };
  // A regular file holds at least what it states, so a larger statement is
  // answered unread. A smaller one proves nothing (a /proc file states 0):
  // it only sizes the first allocation, and the read is bounded by the limit.
  // One byte more than stated leaves room for the read that finds the end,
  // so a whole file is read without growing the buffer to twice its size.
  if (stated > limit) return too_large();
  std::string bytes;
  bytes.resize(std::min(limit, std::max<std::size_t>(stated + 1, 4096)));
  std::size_t used = 0;
  auto read_some = [&](char* into, std::size_t room) {
    for (;;) {
      const ssize_t n = ::read(fd, into, room);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  for (;;) {
    if (used == bytes.size()) {
      if (used == limit) break;
      bytes.resize(std::min(limit, bytes.size() * 2));
    }
    const ssize_t n = read_some(bytes.data() + used, bytes.size() - used);
    if (n < 0) return failed(BoundedReadFault::Read, errno_text(errno));
    if (n == 0) {
      bytes.resize(used);
      return bytes;
    }
    used += static_cast<std::size_t>(n);
  }
  // Full: one more byte makes it too large. The probe asks for a few (some
  // /proc files read only in whole 8-byte records) and keeps none.
  char probe[8];
  const ssize_t n = read_some(probe, sizeof probe);
  if (n < 0) return failed(BoundedReadFault::Read, errno_text(errno));
  if (n > 0) return too_large();
  bytes.resize(used);
  return bytes;
}

}  // namespace

std::expected<std::string, BoundedReadError> read_regular_file_at(int dir_fd, const std::filesystem::path& path,
                                                                  std::size_t limit, LastLink last_link) {
  auto opened = open_regular(dir_fd, path, last_link);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return read_stated(opened->fd.get(), opened->size, limit);
}

std::expected<process::UniqueFd, BoundedReadError> open_regular_file_at(int dir_fd, const std::filesystem::path& path,
                                                                        LastLink last_link) {
  auto opened = open_regular(dir_fd, path, last_link);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A regular file never blocks; the descriptor's next reader may expect the usual flags.
  (void)::fcntl(opened->fd.get(), F_SETFL, ::fcntl(opened->fd.get(), F_GETFL) & ~O_NONBLOCK);
  return std::move(opened->fd);
}

std::expected<std::string, BoundedReadError> read_open_file(int fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(BoundedReadFault::Read, errno_text(errno));
  return read_stated(fd, st.st_size, limit);
}

}  // namespace korv::files
