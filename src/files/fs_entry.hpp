#pragma once
// The rows of the file browser's listings and searches, and the path rules
// that every workspace file command shares: paths are used as given, checks
// follow symbolic links, texts handed back replace invalid UTF-8 by U+FFFD.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace korv::file_browser {

struct FsEntry {
  std::string name;
  bool is_dir = false;
  std::string path;
  std::optional<std::uint64_t> modified_unix;  // milliseconds; null when unreadable or before 1970
};

// Metadata following symbolic links; nothing when it cannot be read.
std::optional<struct stat> stat_follow(const std::filesystem::path& path);
// Metadata of the item itself (a link is not followed).
std::optional<struct stat> stat_self(const std::filesystem::path& path);
bool is_dir_follow(const std::filesystem::path& path);

// The path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// The row of `name` in the folder `dir`, with `st` its metadata following
// links (nothing when that could not be read).
FsEntry make_entry(const std::filesystem::path& dir, std::string_view name, const std::optional<struct stat>& st);

// Full Unicode lower-casing of UTF-8 text.
std::string lower_case(std::string_view text);

// Sorts stably by lower-cased name, folders first when asked.
void sort_entries(std::vector<FsEntry>& entries, bool folders_first);

}  // namespace korv::file_browser

template <>
struct korv::json::Record<korv::file_browser::FsEntry> {
  using E = korv::file_browser::FsEntry;
  static constexpr std::string_view name = "FsEntry";
  static constexpr auto fields = std::make_tuple(field("name", &E::name), field("is_dir", &E::is_dir),
                                                 field("path", &E::path), field("modified_unix", &E::modified_unix));
};
