#include "data/write_temporaries.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/files.hpp"

namespace korv::data {
namespace {

namespace fs = std::filesystem;

// The files of the data folder that are replaced through files::write_atomic.
constexpr std::array<std::string_view, 6> kAtomicTargets = {
    "config.json", "config.json.bak", "config.json.bak2", "businesses.json", "calendar-entries.json", "SKILL.md"};

void sweep(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (is_write_temporary(path.filename().native()) && files::atomic_temp_is_stale(path)) ::unlink(path.c_str());
  }
}

}  // namespace

bool is_write_temporary(std::string_view name) {
  return std::any_of(kAtomicTargets.begin(), kAtomicTargets.end(),
                     [&](std::string_view target) { return files::is_atomic_temp_name(name, target); });
}

void remove_stale_write_temporaries(const fs::path& data_dir) {
  sweep(data_dir);
  // Each skill's folder holds its own "SKILL.md".
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / "skills", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) sweep(it->path());
  }
}

}  // namespace korv::data
