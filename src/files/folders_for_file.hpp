#pragma once
// The folders a save makes on the way to a new file, in a record of their
// own until the save ends: a kill leaves none of them empty, and a file that
// was saved there keeps them (data/made_items.hpp). A save that fails
// removes them again while they are empty.
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "data/pending_saves.hpp"

namespace korv::file_browser {

class FoldersForFile {
 public:
  // Notes the first missing folder of `folder` (found by its path), if any,
  // for a save to `target`; call before the folders are made.
  FoldersForFile(const std::filesystem::path& folder, const std::filesystem::path& target);
  // They have just been made (or as many as could be): the first one's
  // identity is noted.
  void made();
  // The save failed: the folders it made go, from the last up, while each
  // is empty.
  void save_failed();

 private:
  std::optional<std::filesystem::path> first_;
  std::optional<struct stat> made_;
  std::optional<data::PendingSave> record_;
};

}  // namespace korv::file_browser
