#pragma once
// The file browser's commands on single items: an image preview, text and
// byte reads and writes, and creating, deleting, renaming, moving and copying.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "dispatch/command_table.hpp"

namespace korv::file_browser {

inline constexpr std::size_t kMaxTextBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxBinaryBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxImageBytes = 24 * 1024 * 1024;

Result<std::string> fs_read_image_data_url(const std::string& path);
Result<std::string> fs_read_text_file(const std::string& path);
// Both writes replace the file atomically through a temporary sibling that
// keeps the old file's permission bits; a path that is a symbolic link keeps
// the link and its target gets the new content. A file the user may not
// write is refused, and so are another user's links and files in a sticky
// folder that everyone may write (core/caller_place.hpp).
//
// Every command that changes something finds its places once through
// files::find_place / files::open_folder (another user's link on the way in
// such a folder is refused, naming the link and its owner) and then works
// only relative to the folders it holds.
Status fs_write_text_file(const std::string& path, const std::string& content);
Status fs_write_binary_file(const std::string& path, const Bytes& bytes);
Status fs_create_folder(const std::string& parent_path, const std::string& name);
Status fs_delete_item(const std::string& path);
Result<std::string> fs_rename_item(const std::string& path, const std::string& new_name);
// Renames; copies and removes the source only when the rename crosses file
// systems: then a failed copy leaves nothing at the target. A folder is never
// moved into itself or below itself, and an item is moved by one call at a time.
Result<std::string> fs_move_item(const std::string& src_path, const std::string& dest_dir);
// Copies next to its own name as "name (1).ext", "name (2).ext", ... when taken.
Result<std::string> fs_copy_file(const std::string& src_path, const std::string& dest_dir);

// The name's stem and extension: the extension follows the last "." unless
// that is the name's first character (then there is none).
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};
NameParts split_name(std::string_view name);

}  // namespace korv::file_browser
