#include "files/fs_entry.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <numeric>

#include "core/utf8_text.hpp"

namespace korv::file_browser {

std::optional<struct stat> stat_follow(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> stat_self(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool is_dir_follow(const std::filesystem::path& path) {
  auto st = stat_follow(path);
  return st && S_ISDIR(st->st_mode);
}

std::string path_text(const std::filesystem::path& path) { return utf8::utf8_lossy(path.native()); }

FsEntry make_entry(const std::filesystem::path& dir, std::string_view name, const std::optional<struct stat>& st) {
  FsEntry e;
  e.name = utf8::utf8_lossy(name);
  e.path = path_text(dir / std::string(name));
  if (st) {
    e.is_dir = S_ISDIR(st->st_mode);
    if (st->st_mtim.tv_sec >= 0) {
      e.modified_unix = static_cast<std::uint64_t>(st->st_mtim.tv_sec) * 1000 +
                        static_cast<std::uint64_t>(st->st_mtim.tv_nsec) / 1'000'000;
    }
  }
  return e;
}

std::string lower_case(std::string_view text) {
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  s.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

void sort_entries(std::vector<FsEntry>& entries, bool folders_first) {
  // Each key is computed once; comparing the stored keys orders exactly as
  // lower-casing inside every comparison would.
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(lower_case(e.name));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (folders_first && entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return keys[a] < keys[b];  // bytewise, a prefix first
  });
  std::vector<FsEntry> sorted;
  sorted.reserve(entries.size());
  for (auto i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace korv::file_browser
