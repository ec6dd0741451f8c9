#include "hardware/engine_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/process/unique_fd.hpp"

namespace korv::hardware {
namespace fs = std::filesystem;

int write_flushed(const fs::path& path, std::string_view bytes) {
  process::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return errno;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return errno;
  if (::close(fd.release()) != 0) return errno;
  return 0;
}

int create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  return ec ? ec.value() : 0;
}

int remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec ? ec.value() : 0;
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace korv::hardware
