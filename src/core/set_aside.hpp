#pragma once
// A damaged file that is about to be replaced moves aside first, so the
// replacement never takes the only copy of what it held.
#include <filesystem>

#include "core/result.hpp"

namespace korv::files {

// Renames the file to "{name}.unreadable", or "{name}.unreadable (2)" and on
// when that is taken: every damaged copy keeps a name of its own, none
// replaces another, and none is taken for a backup a store's writer keeps
// ("{name}.bak"). The system's text on failure.
Status set_aside(const std::filesystem::path& path);

}  // namespace korv::files
