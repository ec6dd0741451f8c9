#pragma once
// What a save of the user's may write. The program follows links and opens
// files itself, so the kernel's guards for shared folders (sticky folders
// that everyone may write, such as /tmp) never come into play; these apply
// the same rules whatever the machine's setting says.
#include <sys/stat.h>

#include <filesystem>

#include "core/result.hpp"

namespace korv::file_browser {

// The file a write to `path` lands in, as files::link_target finds it, but a
// link is followed only where the kernel would follow it: the link is this
// user's, or the folder holding it is not a sticky folder everyone may
// write, or the link's owner owns that folder. Any other link is refused
// ("{link} is a link of another user in a shared folder").
Result<std::filesystem::path> guarded_link_target(std::filesystem::path path);

// Whether a save may write over `existing`, the item at `target`: in a
// sticky folder everyone may write, a file (or FIFO) of neither this user
// nor the folder's owner is refused ("{target} belongs to another user
// ({name}) in a shared folder"), and a regular file this user may not write
// is refused with the system's reason ("Permission denied").
Status may_write_over(const std::filesystem::path& target, const struct stat& existing);

// Both, before a save of `path` makes anything: the file to write, or why
// it may not be written (without the "Cannot write file: " of the caller).
// Nothing at the end of the chain is no refusal: the save creates it.
Result<std::filesystem::path> save_target(const std::filesystem::path& path);

}  // namespace korv::file_browser
