#pragma once
// Where the symbolic links of an unpacked engine really lead. A link's text
// alone says little: `a -> .` makes "a/a/a/.." climb out of a folder that its
// text never leaves. A link is therefore judged by walking its target through
// the folder as it stands, following every link met on the way, and it
// stays inside only when no step climbs above the folder.
#include <filesystem>
#include <optional>
#include <string>

namespace korv::hardware {

// Whether the symbolic link at `relative` below `root` resolves inside `root`.
// Parts of the walk that do not exist yet are taken as the folders they
// name; an absolute target, or more than 40 links on one walk, does not
// stay inside.
bool link_resolves_inside(const std::filesystem::path& root, const std::filesystem::path& relative);

// The first symbolic link below `root` (relative to it; links are not
// followed) that does not resolve inside it, or "." when a folder cannot be
// walked; nothing when every link stays inside.
std::optional<std::filesystem::path> first_escaping_link(const std::filesystem::path& root);

}  // namespace korv::hardware
