#pragma once
// Where a restore puts the archive's files: a private folder beside the data
// folder (same parent, so the same file system), which takes the data
// folder's place only once every entry is in. Until then the user's data
// folder is never touched, so a restore that fails on a damaged entry or a
// name clash (a file "x", then "x/y") loses nothing.
//
// Before the swap the extracted files and folders are flushed and the
// staged tree gets a second marker, kCompleteMarker, naming the pre-restore
// folder; so "restored" means the new tree is on disk. A staged tree the
// next start removes, complete or not, was a restore that was not made, and
// that start says so.
//
// A restore killed part-way leaves a folder "{data folder name}.restore-XXXXXX":
// a staged tree (it holds the marker kStagedMarker) before the swap, the
// previous data after it. finish_interrupted_restores finishes either at the
// next start: a staged tree beside the data folder it was to replace is
// removed; a complete one whose pre-restore folder holds the old data
// (killed between the two renames of a file system without the exchange)
// takes the data folder's name, a data folder that another copy made there
// meanwhile going aside (or away when empty), and failing that the
// pre-restore folder goes back; previous data takes its pre-restore name.
// Each restore holds a lock on the folders it works on, so another copy of
// the program starting meanwhile leaves them alone, and the restore lock
// (backup/restore_lock.hpp) across its renames and the start's recovery.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace korv::backup {

// Ends the error text of every failure once extraction has begun.
inline constexpr std::string_view kNothingRestored = ". Nothing was restored: the data folder is as it was.";
// Marks a staged tree that was never swapped in; holds the archive's name
// as shown to the user, so a start that removes the tree can say which
// restore was not made.
inline constexpr std::string_view kStagedMarker = ".korv-restore-staged";
// Marks a staged tree whose every entry is in and flushed; holds the path of
// the pre-restore folder.
inline constexpr std::string_view kCompleteMarker = ".korv-restore-complete";

class StagingFolder {
 public:
  // A new folder "{data folder name}.restore-XXXXXX", the owner's alone, for
  // a restore from the archive `shown_archive`.
  static Result<StagingFolder> create(const std::filesystem::path& data_dir, std::string_view shown_archive);
  // Removes what is still staged (nothing once it has been swapped in).
  ~StagingFolder();
  StagingFolder(StagingFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_fd_(std::exchange(other.lock_fd_, -1)) {}
  StagingFolder& operator=(StagingFolder&&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Puts the staged tree in the place of `data_dir` and an existing data
  // folder at `set_aside` (never over something there): the path the old
  // data now has, or nothing when there was no data folder. On failure the
  // data folder is where it was; the error is "Could not move existing data
  // aside: {}" or "Could not create data dir: {}" (a flush that fails too),
  // and kNothingRestored.
  Result<std::optional<std::string>> swap_in(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& set_aside);

 private:
  // Flushes the staged tree and marks it complete.
  Status seal(const std::filesystem::path& set_aside);
  StagingFolder(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::filesystem::path path_;
  int lock_fd_ = -1;  // the staged tree's folder, locked
};

// Where a restore of `data_dir` works: that folder, or when it is a symbolic
// link the folder the link names, so the link stays and leads to the new
// data; the staging folder and the pre-restore folder `set_aside` (under its
// own name) then go beside that folder, on its file system, so every move
// stays a rename.
struct RestorePlace {
  std::filesystem::path data;
  std::filesystem::path set_aside;
};
RestorePlace restore_place(const std::filesystem::path& data_dir, const std::filesystem::path& set_aside);

// Finishes the restores that were killed part-way (see above), beside the
// folder restore_place gives; `set_aside` gives a free pre-restore name for
// previous data found. Returns the folders that now hold previous data.
std::vector<std::filesystem::path> finish_interrupted_restores(
    const std::filesystem::path& data_dir, const std::function<std::filesystem::path()>& set_aside);

}  // namespace korv::backup
