#include "data/write_temporaries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "core/files.hpp"
#include "data/pending_saves.hpp"
#include "data/record_folders.hpp"

namespace korv::data {
namespace {

namespace fs = std::filesystem;

// The files that are replaced through files::write_atomic, by the folder
// they live in: the data folder, its `plugins` folder, and each skill's
// folder in `skills`.
constexpr std::array<std::string_view, 7> kDataFolderTargets = {
    "config.json",           "config.json.bak", "config.json.bak2",   "businesses.json",
    "calendar-entries.json", "wallets.json",    "trading-limits.json"};
constexpr std::array<std::string_view, 1> kPluginsFolderTargets = {"registry.json"};
constexpr std::array<std::string_view, 2> kSkillFolderTargets = {"SKILL.md", ".korv-plugin.json"};

// The documents, replaced the same way: in the data folder, and the two of
// each business in its folder.
constexpr std::array<std::string_view, 6> kDocumentTargets = {
    "user-profile.md", "personality.md", "website-info.md", "true-calling.json", "business-profile.md",
    "business-builder.json"};

bool is_temporary_of(std::string_view name, std::span<const std::string_view> targets) {
  return std::any_of(targets.begin(), targets.end(),
                     [&](std::string_view target) { return files::is_atomic_temp_name(name, target); });
}

// A site brief's temporary: ".{id}.md.XXXXXX". A brief's own name never
// starts with a dot (site ids hold letters, digits, "-" and "_").
bool is_brief_temporary(std::string_view name) {
  constexpr std::size_t kUnique = 7;  // "." and six
  if (name.size() <= 1 + kUnique || !name.starts_with('.')) return false;
  const auto target = name.substr(1, name.size() - 1 - kUnique);
  return target.ends_with(".md") && files::is_atomic_temp_name(name, target);
}

template <typename Ours>
void sweep_matching(const fs::path& dir, const std::set<std::string>& recorded, Ours ours) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  const std::string folder = identity_text(st.st_dev, st.st_ino) + "/";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    const std::string name = path.filename().native();
    if (ours(name) && !recorded.contains(folder + name) && files::atomic_temp_is_stale(path)) ::unlink(path.c_str());
  }
}

void sweep(const fs::path& dir, const std::set<std::string>& recorded, std::span<const std::string_view> targets) {
  sweep_matching(dir, recorded, [targets](std::string_view name) { return is_temporary_of(name, targets); });
}

// Calls `visit` with each folder directly below `dir`.
template <typename Visit>
void each_folder_below(const fs::path& dir, Visit visit) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) visit(it->path());
  }
}

}  // namespace

bool is_write_temporary(std::string_view name) {
  return is_temporary_of(name, kDataFolderTargets) || is_temporary_of(name, kPluginsFolderTargets) ||
         is_temporary_of(name, kSkillFolderTargets) || is_temporary_of(name, kDocumentTargets);
}

void remove_stale_write_temporaries(const fs::path& data_dir, const std::set<std::string>& recorded) {
  if (recorded.contains(std::string(kUnreadRecord))) return;  // a record not read whole may hold any
  sweep(data_dir, recorded, kDataFolderTargets);
  sweep(data_dir, recorded, kDocumentTargets);
  sweep(data_dir / "plugins", recorded, kPluginsFolderTargets);
  each_folder_below(data_dir / "skills", [&](const fs::path& dir) { sweep(dir, recorded, kSkillFolderTargets); });
  each_folder_below(data_dir / "businesses", [&](const fs::path& dir) { sweep(dir, recorded, kDocumentTargets); });
  sweep_matching(data_dir / "site-briefs", recorded, is_brief_temporary);
}

}  // namespace korv::data
