#include "files/folders_for_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/process/unique_fd.hpp"
#include "data/made_items.hpp"

namespace korv::file_browser {

namespace fs = std::filesystem;

FoldersForFile::FoldersForFile(const fs::path& folder, const fs::path& target) {
  struct stat st {};
  for (fs::path p = folder; !p.empty() && p.has_relative_path(); p = p.parent_path()) {
    if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    first_ = p;
  }
  if (!first_) return;
  record_.emplace(target);
  record_->will_make_folders_for_file(*first_);
}

void FoldersForFile::made() {
  struct stat st {};
  if (!first_ || ::lstat(first_->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  made_ = st;
  if (record_) record_->made(*first_, st);
}

void FoldersForFile::save_failed() {
  if (!made_) return;
  const fs::path parent = first_->parent_path();
  process::UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir) data::remove_folders_made_if_empty(dir.get(), first_->filename().native(), *made_);
}

}  // namespace korv::file_browser
