#pragma once
// A damaged file that is about to be replaced moves aside first, so the
// replacement never takes the only copy of what it held.
#include <filesystem>

#include "core/result.hpp"

namespace korv::files {

// Renames the file to "{name}.bak", or "{name}.bak.2" and on when that is
// taken: every damaged copy keeps a name of its own, none replaces another.
// A store whose writer keeps "{name}.bak" for a backup of its own starts at
// `first_copy` 2. The system's text on failure.
Status set_aside(const std::filesystem::path& path, int first_copy = 1);

}  // namespace korv::files
