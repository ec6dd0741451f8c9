#pragma once
// The atomic writer's temporary siblings of the data folder's own files
// (".config.json.XXXXXX" and the like). One whose writer died before its
// rename stays for ever unless something removes it; it is never data.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/process/unique_fd.hpp"

namespace korv::data {

// Whether a file name is such a temporary of one of our own files.
bool is_write_temporary(std::string_view name);

// Removes those that no writer holds from the data folder and the folders
// below it that we write atomically. Never fails; another program's files
// are never touched.
void remove_stale_write_temporaries(const std::filesystem::path& data_dir);

// Saves that write temporaries outside the data folder's own files (beside a
// file of the user's, beside a backup archive, among the avatars) note each
// target in the data folder's "pending-saves" folder first, so that what a
// killed save left behind is found at the next start. A record is a small
// file that its save holds locked until it ends: a record nobody holds was
// left by a save that died.
inline constexpr std::string_view kPendingSavesFolder = "pending-saves";

class PendingSave {
 public:
  // Notes a save to `target` in `data_dir`. Best effort: without a data
  // folder (or with one that takes no record) the save goes on unrecorded.
  PendingSave(const std::filesystem::path& data_dir, const std::filesystem::path& target);
  // The same in the data folder of the home folder.
  explicit PendingSave(const std::filesystem::path& target);
  ~PendingSave();
  PendingSave(const PendingSave&) = delete;
  PendingSave& operator=(const PendingSave&) = delete;

  bool recorded() const { return record_.has_value(); }
  // A staging file of this save inside the data folder, removed with the
  // record if the save dies; nothing when the save is unrecorded.
  std::optional<std::filesystem::path> staging_path() const;

 private:
  void start(const std::filesystem::path& data_dir, const std::filesystem::path& target);

  std::optional<std::filesystem::path> record_;
  process::UniqueFd lock_;
};

// At start: for each record that no save holds, removes the temporaries the
// save may have left (".{name}.XXXXXX" beside its target, and the library's
// ".{name}.XXXXXX.XXXXXX" made of those, each a regular file of this user
// that no writer holds, and its staging file), then the record. Never fails.
void remove_stale_pending_saves(const std::filesystem::path& data_dir);

}  // namespace korv::data
