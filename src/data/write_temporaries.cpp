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

// The documents, replaced the same way: in the data folder, and the two of
// each business in its folder.
constexpr std::array<std::string_view, 6> kDocumentTargets = {
    "user-profile.md", "personality.md", "website-info.md", "true-calling.json", "business-profile.md",
    "business-builder.json"};

// A site brief's temporary: ".{id}.md.XXXXXX". A brief's own name never
// starts with a dot (site ids hold letters, digits, "-" and "_").
bool is_brief_temporary(std::string_view name) {
  constexpr std::size_t kUnique = 7;  // "." and six
  if (name.size() <= 1 + kUnique || !name.starts_with('.')) return false;
  const auto target = name.substr(1, name.size() - 1 - kUnique);
  return target.ends_with(".md") && files::is_atomic_temp_name(name, target);
}

void sweep(const fs::path& dir, bool (*ours)(std::string_view) = is_write_temporary) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (ours(path.filename().native()) && files::atomic_temp_is_stale(path)) ::unlink(path.c_str());
  }
}

}  // namespace

bool is_write_temporary(std::string_view name) {
  const auto of = [&](std::string_view target) { return files::is_atomic_temp_name(name, target); };
  return std::any_of(kAtomicTargets.begin(), kAtomicTargets.end(), of) ||
         std::any_of(kDocumentTargets.begin(), kDocumentTargets.end(), of);
}

void remove_stale_write_temporaries(const fs::path& data_dir) {
  sweep(data_dir);
  // Each skill's folder holds its own "SKILL.md", each business's folder
  // its documents.
  for (auto below : {"skills", "businesses"}) {
    std::error_code ec;
    for (fs::directory_iterator it(data_dir / below, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() == fs::file_type::directory) sweep(it->path());
    }
  }
  sweep(data_dir / "site-briefs", is_brief_temporary);
}

}  // namespace korv::data
