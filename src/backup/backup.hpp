#pragma once
// Backup of the whole data folder into one ZIP archive, and its restore.
//
// The archive holds the manifest first, then one Deflate entry per file of
// the data folder (no folder entries, one time stamp for all, the file's
// permission bits), with ZIP64 records where an entry or the archive needs
// them. Files are streamed in and out, never held whole in memory; the
// folder is walked by descriptors, so depth and path length leave no file
// out. Every name is stored as its bytes (a backslash is a byte of a Linux
// name), one that is not UTF-8 without the UTF-8 flag, and read back raw; a
// name a restore would refuse fails the backup, naming the file.
//
// A restore checks every entry's name before anything is written: a
// component "..", an absolute or empty name, a component past 255 bytes, or
// an entry marked as a symbolic link refuses the whole archive. Files are then written into a staging folder
// beside the data folder without following links, no entry decompressed
// beyond the size its directory record gives, and the staged tree takes the
// data folder's place only once every entry is in (its CRC checked). Any
// failure, a damaged entry or a file against a folder of the same name,
// leaves the data folder where it was and says so.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::backup {

inline constexpr std::string_view kManifestName = "_korv_backup_manifest.json";

struct BackupResult {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint32_t file_count = 0;
};

struct RestoreResult {
  std::string restored_from;
  std::uint32_t file_count = 0;
  std::optional<std::string> backup_of_existing;
};

// The data folder: ".korv" in the home folder.
Result<std::filesystem::path> korv_dir();

// The commands: each asks for the archive with a native dialog first.
Result<BackupResult> backup_create();
Result<RestoreResult> backup_restore();

// At start: a restore killed part-way leaves no stray folder; the previous
// data it had set aside gets its pre-restore name.
void finish_interrupted_restores();

// Writes the archive of `data_dir` to `archive`, replacing a file there only
// once the new archive is complete.
Result<BackupResult> create_archive(const std::filesystem::path& data_dir, const std::filesystem::path& archive,
                                    std::chrono::system_clock::time_point now);
// Puts the archive back as `data_dir`, moving an existing one to `set_aside`;
// a linked data folder keeps its link (see restore_place).
Result<RestoreResult> restore_archive(const std::filesystem::path& archive, const std::filesystem::path& data_dir,
                                      const std::filesystem::path& set_aside);

}  // namespace korv::backup

template <>
struct korv::json::Record<korv::backup::BackupResult> {
  static constexpr std::string_view name = "BackupResult";
  static constexpr auto fields = std::make_tuple(korv::json::field("path", &korv::backup::BackupResult::path),
                                                 korv::json::field("size_bytes", &korv::backup::BackupResult::size_bytes),
                                                 korv::json::field("file_count", &korv::backup::BackupResult::file_count));
};

template <>
struct korv::json::Record<korv::backup::RestoreResult> {
  static constexpr std::string_view name = "RestoreResult";
  static constexpr auto fields =
      std::make_tuple(korv::json::field("restored_from", &korv::backup::RestoreResult::restored_from),
                      korv::json::field("file_count", &korv::backup::RestoreResult::file_count),
                      korv::json::field("backup_of_existing", &korv::backup::RestoreResult::backup_of_existing));
};
