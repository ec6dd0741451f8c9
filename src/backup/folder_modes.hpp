#pragma once
// A restored tree's folders keep the owner's 0700 until the tree is in
// place, then get the archive's bits. Those bits travel in the staged tree
// itself (kFolderModesFile), so a restore killed between its swap and the
// bits leaves them for the next start.
#include <filesystem>
#include <string_view>

namespace korv::backup {

inline constexpr std::string_view kFolderModesFile = ".korv-restore-modes";

// The bits kFolderModesFile in the data folder `data` holds (shown as
// `shown`), deepest folder first; the file then goes. Nothing when it is
// not there.
void apply_recorded_folder_modes(const std::filesystem::path& data, const std::filesystem::path& shown);

}  // namespace korv::backup
