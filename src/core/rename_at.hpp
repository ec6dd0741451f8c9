#pragma once
// Renames between open folders without replacing what is at the new name.
#include <string>

namespace korv::files {

// renameat2 with RENAME_NOREPLACE from the entry `from` of the folder
// `from_dir` to `to` in `to_dir` (either folder may be AT_FDCWD): 0 or the
// errno, EEXIST when something is at `to`. A file system that takes no
// renameat2 flag (EINVAL, ENOSYS: some network and FUSE file systems) gets,
// for anything but a folder, a new link then the old name's removal, and for
// a folder, or a file where hard links are refused too (EPERM: FAT, many
// FUSE file systems), a plain rename after a check of its own that `to` is
// free; the caller keeps its own copies out in between (a lock) where that
// matters.
int rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

}  // namespace korv::files
