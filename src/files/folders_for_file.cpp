#include "files/folders_for_file.hpp"

#include <sys/stat.h>

#include <cerrno>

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
  if (record_ && ::lstat(first_->c_str(), &st) == 0) record_->made(*first_, st);
}

}  // namespace korv::file_browser
