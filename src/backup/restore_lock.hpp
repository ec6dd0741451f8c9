#pragma once
// One copy of the program at a time moves a data folder's trees: a restore
// holds this lock across its renames, and a start across its recovery of
// the data folder (backup/staging_folder.hpp). Without it, a copy starting
// while another finishes a restore killed between its two renames, or while
// a restore is between them, would find no data folder and make an empty one
// in the restored tree's place.
//
// The lock is an flock on "{data folder name}.restore.lock" beside the data
// folder, a file of the user's alone (0600), so no other user can open it to
// hold it. It stands only while held: the holder removes it at the end, and
// a copy that waited on a removed one takes the new one.
#include <chrono>
#include <filesystem>
#include <utility>

#include "core/process/unique_fd.hpp"
#include "core/result.hpp"

namespace korv::backup {

inline constexpr std::chrono::seconds kRestoreLockWait{30};

class RestoreLock {
 public:
  // The lock for the data folder `data_dir` (the folder itself, links
  // resolved), waited for at most `wait`. Fails with "another copy of the
  // program is moving the data folder" once waited, or the system's text.
  static Result<RestoreLock> take(const std::filesystem::path& data_dir,
                                  std::chrono::milliseconds wait = kRestoreLockWait);
  RestoreLock(RestoreLock&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {}
  RestoreLock& operator=(RestoreLock&&) = delete;
  ~RestoreLock();

 private:
  RestoreLock(std::filesystem::path path, process::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  process::UniqueFd fd_;
};

}  // namespace korv::backup
