#pragma once
// The second road of a move, for a source and a destination on different
// file systems, where no rename can take the item across.
#include <sys/stat.h>

#include "core/caller_place.hpp"
#include "core/result.hpp"

namespace korv::file_browser {

// Copies the item at `source`, whose lstat is `item` (a folder, a regular
// file, or a link, which is copied as the link itself), to `target`, then
// removes the source. The source is held by descriptor from the start and
// read only through it, so no link on its way is followed again, and it is
// removed at the end only while its name still holds that item. The copy is
// made under a name of our
// own in the target's folder and held by descriptor from the moment it is
// made: everything below it is made relative to that descriptor, it is
// flushed to disk through it, and it takes the item's name only once it is
// whole and still the one made, so a failure or a kill part-way never
// leaves a part of it under that name, and another user who renames it or
// puts a link at its name meanwhile gets nothing into a folder of theirs.
// Copied folders keep their sources' permission bits. The save's record
// lets the next start remove a killed move's copy. Errors: "\"{name}\"
// already exists in destination", "Move failed: {}", "Move succeeded but
// cleanup failed: {}" ("{name} was replaced by another user's item" when
// the source's name came to hold another item meanwhile).
Status move_by_copy(const files::Place& source, const files::Place& target, const struct stat& item);

}  // namespace korv::file_browser
