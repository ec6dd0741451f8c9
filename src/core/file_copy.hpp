#pragma once
// Copying a file as the file system holds it: only its data is read and
// written and its holes stay holes, so a sparse file copies in the time and
// the space of its data, not of the size it states.
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/process/unique_fd.hpp"

namespace korv::files {

// Creates `to`, which must not exist (O_EXCL; a link in its place counts as
// existing), with the bytes and the permission bits (set-id and sticky bits
// left out) of the regular file `from`, which is opened without blocking. The error is an errno value
// (errno_text describes it): EEXIST when `to` exists, EISDIR when `from` is a
// folder, EINVAL when it is anything else that is not a regular file.
// Nothing is left behind on failure.
std::expected<void, int> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);
// The same between names in open folders (O_PATH descriptors will do):
// `from` in `from_dir` is opened without following a link at it (ELOOP), and
// `to` is made in `to_dir`, so nothing on the way is looked up again.
std::expected<void, int> copy_to_new_file_at(int from_dir, const std::string& from, int to_dir, const std::string& to);
// Told what a copy has just made, before a byte of it is written: a
// descriptor of it (O_PATH for a link) and its fstat. A save's record notes
// its identity (data::PendingSave).
using MadeItem = std::function<void(int fd, const struct stat&)>;

// The same from a path (a link there followed, as by copy_to_new_file) into
// the new entry `to` of the open folder `to_dir`.
std::expected<void, int> copy_to_new_file_at(const std::filesystem::path& from, int to_dir, const std::string& to,
                                             const MadeItem& made = {});

// The same from the open file `in` into the new entry `to` of `to_dir`,
// whose descriptor (opened for writing) is handed back, so the copy is held
// from the moment it is made.
std::expected<process::UniqueFd, int> copy_open_file_to_new(int in, int to_dir, const std::string& to,
                                                            const MadeItem& made = {});

// What a file of this type is ("a named pipe", "a socket", "a character
// device", "a block device") when it holds no data that a copy could take;
// nothing for a regular file, a folder or a link.
std::optional<std::string_view> uncopyable_kind(mode_t mode);

}  // namespace korv::files
