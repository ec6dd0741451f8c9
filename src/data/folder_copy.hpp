#pragma once
// Recursive folder copies and the removals of the data-folder reset.
//
// Copies follow symbolic links (a link to a file is copied as a file with its
// target's contents, a link to a folder as a folder) but never loop: a link
// back to a folder that is being copied is recreated as a link, and the
// copy's own target folders are never copied into themselves. The first
// failure ends a copy; what was copied before it stays.
#include <filesystem>
#include <optional>

#include "core/file_copy.hpp"
#include "core/result.hpp"

namespace korv::data {

// Everything below `source` into `target` (made with its parents first).
// Errors: "mkdir {}: {}", "readdir {}: {}", "copy {} → {}: {}", or the
// system's text alone for an entry that cannot be read.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

// The same into a folder that the caller has just made, so empty, and holds
// open as `target_fd` (`target` names it in texts): every folder of the copy
// is made and entered relative to its parent's descriptor, so nothing of the
// copy is looked up by a path again, and another user who renames the
// folder or puts a link at its name meanwhile neither gets nor redirects a
// byte. Each file is created as a new one with only its data written
// (core/file_copy.hpp), so holes stay holes, and one that exists already
// fails the copy ("copy {} → {}: {}" naming the system's error, "No space
// left on device" on a full disk) where copy_dir_recursive would replace it.
// Each folder of the copy, `target_fd`'s too, takes its source's permission
// bits once its content is in (so a 0500 folder is still filled).
// Every file, link and folder it makes is told to `made` as it is made, while
// its folder is still the owner's alone.
Status copy_dir_into_new_folder(const std::filesystem::path& source, int target_fd,
                                const std::filesystem::path& target, const files::MadeItem& made = {});

// As copy_dir_recursive, skipping at every depth the names "dev-backup",
// "*.tmp" and "*.lock": the developer backup lies inside the folder that it
// copies.
Status copy_dir_recursive_dev_backup(const std::filesystem::path& source, const std::filesystem::path& target);

// `.korv` in the folder named by APPDATA, when that is set.
std::optional<std::filesystem::path> appdata_korv_dir();

// Empties the folder except its top-level "dev-backup"; links are removed as
// links, never followed. Never fails; what cannot go stays.
void remove_dir_contents_except_dev_backup(const std::filesystem::path& dir);
// Removes the folder with everything in it as far as it can; never fails.
void best_effort_remove_dir(const std::filesystem::path& dir);

}  // namespace korv::data
