#pragma once
// Where a restore puts the archive's files: a private folder beside the data
// folder (same parent, so the same file system), which takes the data
// folder's place only once every entry is in. Until then the user's data
// folder is never touched, so a restore that fails on a damaged entry or a
// name clash (a file "x", then "x/y") loses nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace korv::backup {

// Ends the error text of every failure once extraction has begun.
inline constexpr std::string_view kNothingRestored = ". Nothing was restored: the data folder is as it was.";

class StagingFolder {
 public:
  // A new folder "{data folder name}.restore-XXXXXX", the owner's alone.
  static Result<StagingFolder> create(const std::filesystem::path& data_dir);
  // Removes what is still staged (nothing once it has been swapped in).
  ~StagingFolder();
  StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingFolder& operator=(StagingFolder&&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Puts the staged tree in the place of `data_dir` and an existing data
  // folder at `set_aside` (never over something there): the path the old
  // data now has, or nothing when there was no data folder. On failure the
  // data folder is where it was; the error is "Could not move existing data
  // aside: {}" or "Could not create data dir: {}", and kNothingRestored.
  Result<std::optional<std::string>> swap_in(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& set_aside);

 private:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace korv::backup
