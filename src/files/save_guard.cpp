#include "files/save_guard.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/utf8_text.hpp"
#include "core/files.hpp"
#include "core/process/unique_fd.hpp"
#include "core/sys_error.hpp"

namespace korv::file_browser {
namespace {

namespace fs = std::filesystem;
using process::UniqueFd;

bool is_shared_sticky(const struct stat& folder) {
  return S_ISDIR(folder.st_mode) && (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
}

fs::path folder_of(const fs::path& path) {
  auto folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

std::string shown(const fs::path& path) { return app::utf8_lossy(path.native()); }

}  // namespace

Result<fs::path> guarded_link_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    const auto name = path.filename();
    if (name.empty()) return path;  // "dir/": the system resolves it
    // The folder and the entry by descriptor, so the owner judged is the
    // owner of the link read, in the folder judged.
    UniqueFd folder(::open(folder_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return path;  // the write fails with its own reason
    UniqueFd entry(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat link {}, holder {};
    if (!entry || ::fstat(entry.get(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
    if (::fstat(folder.get(), &holder) != 0) return fail(errno_text(errno));
    if (link.st_uid != ::geteuid() && is_shared_sticky(holder) && holder.st_uid != link.st_uid)
      return fail("{} is a link of another user in a shared folder", shown(path));
    std::string next(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(entry.get(), "", next.data(), next.size());
    if (n < 0) return fail(errno_text(errno));
    next.resize(static_cast<std::size_t>(n));
    path = next.starts_with('/') ? fs::path(next) : path.parent_path() / next;
  }
  return fail(errno_text(ELOOP));
}

Status may_write_over(const fs::path& target, const struct stat& existing) {
  if ((S_ISREG(existing.st_mode) || S_ISFIFO(existing.st_mode)) && existing.st_uid != ::geteuid()) {
    struct stat folder {};
    if (::stat(folder_of(target).c_str(), &folder) != 0) return fail(errno_text(errno));
    if (is_shared_sticky(folder) && folder.st_uid != existing.st_uid)
      return fail("{} belongs to another user ({}) in a shared folder", shown(target),
                  files::user_name(existing.st_uid));
  }
  // By the effective ids, as an open for writing is judged; root passes
  // where the system lets it.
  if (S_ISREG(existing.st_mode) && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    return fail(errno_text(errno));
  return {};
}

Result<fs::path> save_target(const fs::path& path) {
  auto target = guarded_link_target(path);
  if (!target) return target;
  struct stat existing {};
  if (::lstat(target->c_str(), &existing) != 0) return target;
  if (auto ok = may_write_over(*target, existing); !ok) return std::unexpected(std::move(ok.error()));
  return target;
}

}  // namespace korv::file_browser
