#include "core/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/process/unique_fd.hpp"

namespace korv::files {
namespace {

using process::UniqueFd;

// Copies [offset, end) of `in` to the same place of `out`: in the kernel
// where the file systems allow it, else through a buffer. 0 or an errno.
int copy_range(int in, int out, off_t offset, off_t end) {
  bool in_kernel = true;
  std::vector<char> buffer;
  while (offset < end) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(end - offset, off_t{1} << 30));
    if (in_kernel) {
      loff_t in_at = offset, out_at = offset;
      const ssize_t n = ::copy_file_range(in, &in_at, out, &out_at, want, 0);
      if (n > 0) {
        offset += n;
        continue;
      }
      if (n == 0) return 0;  // the file shrank meanwhile
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) return errno;
      in_kernel = false;
    }
    if (buffer.empty()) buffer.resize(std::size_t{1} << 18);
    const ssize_t n = ::pread(in, buffer.data(), std::min(want, buffer.size()), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(n - done), offset + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
    offset += n;
  }
  return 0;
}

// The data of `in` (of `size` bytes) into the empty `out`, hole by hole.
int copy_data(int in, int out, off_t size) {
  for (off_t at = 0; at < size;) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // a hole up to the end
      if (errno != EINVAL && errno != EOPNOTSUPP) return errno;
      data = at;  // holes unknown here: all of it is data
    }
    off_t hole = data < size ? ::lseek(in, data, SEEK_HOLE) : size;
    if (hole < 0 || hole > size) hole = size;
    if (int err = copy_range(in, out, data, hole); err != 0) return err;
    at = std::max(hole, data + 1);
  }
  // The trailing hole, if any, gives the copy its size.
  if (::ftruncate(out, size) != 0) return errno;
  return 0;
}

}  // namespace

std::optional<std::string_view> uncopyable_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return std::nullopt;
}

std::expected<process::UniqueFd, int> copy_open_file_to_new(int in, int to_dir, const std::string& to,
                                                            const MadeItem& made) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  UniqueFd out(::openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return std::unexpected(errno);
  if (struct stat new_st {}; made && ::fstat(out.get(), &new_st) == 0) made(out.get(), new_st);
  int err = copy_data(in, out.get(), st.st_size);
  // The permission bits only: the copy is a new file of whoever copies, and
  // a set-id bit of another user's program would make it run as the copier.
  if (err == 0 && ::fchmod(out.get(), st.st_mode & 0777) != 0) err = errno;
  if (err != 0) {
    out.reset();
    ::unlinkat(to_dir, to.c_str(), 0);
    return std::unexpected(err);
  }
  return out;
}

namespace {

// The regular file open at `in` into the new file `to` of `to_dir`, closed.
std::expected<void, int> copy_open_file(int in, int to_dir, const char* to, const MadeItem& made = {}) {
  auto out = copy_open_file_to_new(in, to_dir, to, made);
  if (!out) return std::unexpected(out.error());
  if (::close(out->release()) != 0) {
    const int err = errno;
    ::unlinkat(to_dir, to, 0);
    return std::unexpected(err);
  }
  return {};
}

}  // namespace

std::expected<void, int> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return copy_to_new_file_at(from, AT_FDCWD, to.native());
}

std::expected<void, int> copy_to_new_file_at(const std::filesystem::path& from, int to_dir, const std::string& to,
                                             const MadeItem& made) {
  // O_NONBLOCK: a FIFO put in the file's place would otherwise wait for a writer.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in) return std::unexpected(errno);
  return copy_open_file(in.get(), to_dir, to.c_str(), made);
}

std::expected<void, int> copy_to_new_file_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  UniqueFd in(::openat(from_dir, from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!in) return std::unexpected(errno);
  return copy_open_file(in.get(), to_dir, to.c_str());
}

}  // namespace korv::files
