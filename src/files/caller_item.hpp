#pragma once
// An item a file command's caller names, found on the resolver's walk
// (core/caller_place.hpp) and judged from the folder that holds it, so that
// the commands reach every place a save can make: a path of any length, a
// folder the walk may enter but not list.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/bounded_read.hpp"
#include "core/caller_place.hpp"
#include "core/result.hpp"

namespace korv::file_browser {

struct CallerItem {
  files::Place place;
  std::optional<struct stat> self;      // the item itself (a link not followed); none when nothing is there
  std::optional<struct stat> followed;  // the same with a link there followed; none when it leads nowhere
  int followed_error = 0;               // then why (ENOENT for a dangling link)
};

// The item `path` names. A walk that meets nothing on the way (a part
// missing, a file where a folder should be) answers a reason for which
// names_nothing holds; other refusals are the walk's own reason (another
// user's link in a shared folder, "Permission denied").
Result<CallerItem> find_item(std::string_view path, files::AtEnd end);

// The bytes of the regular file that `item` holds (at most `limit`), read
// from the folder found, never by its path again.
std::expected<std::string, files::BoundedReadError> read_item(const CallerItem& item, std::size_t limit);

// A folder whose text goes to a child as it came (the child works in it):
// judged first on the resolver's walk, so that another user's link in a
// shared folder, on the way or at its end, is refused with the walk's
// reason. Anything else (nothing there, a file) is left to the child.
Status judge_folder_for_child(std::string_view path);

// Whether a walk's refusal means the path names nothing that exists.
bool names_nothing(const std::string& reason);

// The state of the entry `name` of the open folder `folder`, a link there
// followed when `follow`.
std::optional<struct stat> stat_entry(int folder, const std::string& name, bool follow);

}  // namespace korv::file_browser
