/*
 * Walks to the folder holding a caller's item once, then stats and reads the item by name from
 * that held descriptor. The CallerItem filled by find_item is what read_item later works from.
 */
#include "files/caller_item.hpp"

#include <fcntl.h>

#include <cerrno>

#include "core/store_door.hpp"
#include "core/sys_error.hpp"

namespace korv::file_browser {

std::optional<struct stat> stat_entry(int folder, const std::string& name, bool follow) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// A walk's refusal carries only text, so its errno is recognised by comparing the wording.
bool names_nothing(const std::string& reason) { return reason == errno_text(ENOENT) || reason == errno_text(ENOTDIR); }

Result<CallerItem> find_item(std::string_view path, files::AtEnd end) {
  // The item itself, a link not followed, is asked for by a delete, a rename or a move.
  if (end == files::AtEnd::Keep) store_door::change(Store::UserFiles);
  auto place = files::find_place(path, end);
  if (!place) return std::unexpected(std::move(place.error()));
  CallerItem item{std::move(*place), std::nullopt, std::nullopt};
  const int folder = item.place.folder.get();
  item.self = stat_entry(folder, item.place.name, false);
  // An absent item is still a success with its folder held, so callers must test self.
  if (!item.self) return item;
  item.followed = S_ISLNK(item.self->st_mode) ? stat_entry(folder, item.place.name, true) : item.self;
  // Must directly follow the failed stat, before another call can overwrite errno.
  if (!item.followed) item.followed_error = errno;
  return item;
}

Status judge_folder_for_child(std::string_view path) {
  if (path.empty()) return {};
  auto held = files::open_folder(path);
  if (!held && files::is_link_refusal(held.error())) return fail(std::move(held.error()));
  return {};
}

std::expected<std::string, files::BoundedReadError> read_item(const CallerItem& item, std::size_t limit) {
  // A link put at this name since find_item is refused, not followed.
  return files::read_regular_file_at(item.place.folder.get(), item.place.name, limit, files::LastLink::Refuse);
}

}  // namespace korv::file_browser
