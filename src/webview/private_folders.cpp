/*
 * Creates the folder, then closes it and its parents up to `top` before going through its
 * contents. Bits are only removed, so 0755 becomes 0700 and 0644 becomes 0600, and the owner's own
 * bits stay.
 */
#include "webview/private_folders.hpp"

#include <filesystem>
#include <system_error>

namespace korv::webview {

namespace fs = std::filesystem;

namespace {

void take_others_off(const fs::path& path) {
  std::error_code ec;
  fs::permissions(path, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove | fs::perm_options::nofollow,
                  ec);
}

}  // namespace

void make_private_folder(const std::string& folder, const std::string& top) {
  std::error_code ec;
  const fs::path dir(folder);
  fs::create_directories(dir, ec);
  // The status is that of the path itself, so a folder that is a symbolic link is left alone.
  if (ec || !fs::is_directory(fs::symlink_status(dir, ec))) return;
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    take_others_off(at);
    // `top` is closed too, then the climb ends. If `top` is not among the parents, it goes on to
    // the root.
    if (at == fs::path(top) || at == at.parent_path()) break;
  }
  // Links are not followed: what they point to is not ours to change.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) take_others_off(it->path());
  }
}

}  // namespace korv::webview
