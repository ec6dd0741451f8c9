#pragma once
// The second road of a move, for a source and a destination on different
// file systems, where no rename can take the item across.
#include <filesystem>

#include "core/caller_place.hpp"
#include "core/result.hpp"

namespace korv::file_browser {

// Copies the item at `source` (a folder when `folder`, else a regular file)
// to `target`, then removes the source. The copy is made under a name of our
// own in the target's folder, flushed to disk, and takes the item's name only
// once it is whole, so a failure or a kill part-way never leaves a part of it
// under that name; the save's record lets the next start remove a killed
// move's copy. Errors: "\"{name}\" already exists in destination",
// "Move failed: {}", "Move succeeded but cleanup failed: {}".
Status move_by_copy(const files::Place& source, const files::Place& target, bool folder);

}  // namespace korv::file_browser
