#include "backup/staging_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/sys_error.hpp"

namespace korv::backup {

namespace fs = std::filesystem;

namespace {

int rename_flags(const fs::path& from, const fs::path& to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
}

}  // namespace

Result<StagingFolder> StagingFolder::create(const fs::path& data_dir) {
  std::string name = (data_dir.parent_path() / (data_dir.filename().string() + ".restore-XXXXXX")).string();
  if (!::mkdtemp(name.data())) return fail("Could not create data dir: {}", errno_text(errno));  // 0700
  return StagingFolder(fs::path(std::move(name)));
}

StagingFolder::~StagingFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);  // links are removed, never followed
}

Result<std::optional<std::string>> StagingFolder::swap_in(const fs::path& data_dir, const fs::path& set_aside) {
  struct stat st{};
  if (::lstat(data_dir.c_str(), &st) != 0) {
    if (int e = rename_flags(path_, data_dir, RENAME_NOREPLACE))
      return fail("Could not create data dir: {}{}", errno_text(e), kNothingRestored);
    path_.clear();
    return std::nullopt;
  }
  // One exchange, so the data folder's name never stands empty for another
  // writer to fill; the old data then goes from the staging name aside.
  int e = rename_flags(path_, data_dir, RENAME_EXCHANGE);
  if (e == 0) {
    const fs::path old_data = std::exchange(path_, {});
    if (int aside = rename_flags(old_data, set_aside, RENAME_NOREPLACE)) {
      if (rename_flags(old_data, data_dir, RENAME_EXCHANGE) == 0) {
        path_ = old_data;  // the staged tree again
        return fail("Could not move existing data aside: {}{}", errno_text(aside), kNothingRestored);
      }
      return fail("Could not move existing data aside: {}; the previous data is in {}", errno_text(aside),
                  old_data.string());
    }
    return set_aside.string();
  }
  if (e != EINVAL && e != ENOSYS)
    return fail("Could not move existing data aside: {}{}", errno_text(e), kNothingRestored);
  // A file system without the exchange: two renames, the first undone when
  // the second fails.
  if (int aside = rename_flags(data_dir, set_aside, RENAME_NOREPLACE))
    return fail("Could not move existing data aside: {}{}", errno_text(aside), kNothingRestored);
  if (int in = rename_flags(path_, data_dir, RENAME_NOREPLACE)) {
    if (rename_flags(set_aside, data_dir, RENAME_NOREPLACE) == 0)
      return fail("Could not create data dir: {}{}", errno_text(in), kNothingRestored);
    return fail("Could not create data dir: {}; the previous data is in {}", errno_text(in), set_aside.string());
  }
  path_.clear();
  return set_aside.string();
}

}  // namespace korv::backup
