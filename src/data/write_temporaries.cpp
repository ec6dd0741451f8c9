#include "data/write_temporaries.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>

#include "core/files.hpp"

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

bool is_temporary_of(std::string_view name, std::span<const std::string_view> targets) {
  return std::any_of(targets.begin(), targets.end(),
                     [&](std::string_view target) { return files::is_atomic_temp_name(name, target); });
}

void sweep(const fs::path& dir, std::span<const std::string_view> targets) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (is_temporary_of(path.filename().native(), targets) && files::atomic_temp_is_stale(path)) ::unlink(path.c_str());
  }
}

}  // namespace

bool is_write_temporary(std::string_view name) {
  return is_temporary_of(name, kDataFolderTargets) || is_temporary_of(name, kPluginsFolderTargets) ||
         is_temporary_of(name, kSkillFolderTargets);
}

void remove_stale_write_temporaries(const fs::path& data_dir) {
  sweep(data_dir, kDataFolderTargets);
  sweep(data_dir / "plugins", kPluginsFolderTargets);
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / "skills", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) sweep(it->path(), kSkillFolderTargets);
  }
}

}  // namespace korv::data
