#pragma once
// Copying a file as the file system holds it: only its data is read and
// written and its holes stay holes, so a sparse file copies in the time and
// the space of its data, not of the size it states.
#include <expected>
#include <filesystem>

namespace korv::files {

// Creates `to`, which must not exist (O_EXCL; a link in its place counts as
// existing), with the bytes and the permission bits (set-id and sticky bits
// left out) of the regular file `from`, which is opened without blocking. The error is an errno value
// (errno_text describes it): EEXIST when `to` exists, EISDIR when `from` is a
// folder, EINVAL when it is anything else that is not a regular file.
// Nothing is left behind on failure.
std::expected<void, int> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace korv::files
