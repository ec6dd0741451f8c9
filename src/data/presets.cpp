/*
 * Serves preset texts by name, preferring the user's copy over the bundled one, and prepares the
 * folders that the desktop's file manager is asked to show. Reading looks in both places and
 * copies nothing, while the two functions that answer the presets folder share one helper that
 * creates it and fills in what is missing. A failed data folder lookup is passed on unchanged;
 * later failures get a prefix that names the step.
 */
#include "data/presets.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "core/files.hpp"
#include "core/resource_dir.hpp"
#include "core/store_door.hpp"
#include "core/utf8_text.hpp"
#include "data/data_folder.hpp"
#include "data/name_rules.hpp"
#include "data/text_file.hpp"
#include "platform/opener.hpp"

namespace korv::data {
namespace {

namespace fs = std::filesystem;

// Only composes the path. Whether the folder exists is left to the callers, which stat it or look
// up a file in it.
std::optional<fs::path> bundled_presets() {
  auto resources = resources::resource_dir();
  if (!resources) return std::nullopt;
  return *resources / "presets";
}

// stat follows links, so a link to a regular file counts, while a folder named "x.md" does not.
bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Exactly ".md" in lower case, after a non-empty stem.
bool is_markdown_name(std::string_view name) {
  // The last dot decides: "a.b.md" passes, ".md" has its dot at 0 and is refused.
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot) == ".md";
}

void seed_from(const fs::path& bundled, const fs::path& user) {
  DIR* dir = ::opendir(bundled.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    std::string name(entry->d_name);
    if (name == "." || name == ".." || !is_markdown_name(name)) continue;
    auto from = bundled / name;
    auto to = user / name;
    // A name already present is left alone, so a user's edited copy survives later seeding; one
    // the user deleted is copied in again.
    if (path_exists(to) || !is_plain_file(from)) continue;
    std::error_code ec;
    fs::copy_file(from, to, ec);  // a failed copy is only a missing preset
  }
  ::closedir(dir);
}

Result<fs::path> ensure_presets_path() {
  store_door::change(Store::DataFolder);  // the bundled presets are copied in when missing
  auto data = data_dir();
  if (!data) return fail(std::move(data.error()));
  auto folder = *data / "presets";
  if (auto made = files::create_dirs(folder); !made) return fail("Failed to create presets directory: {}", made.error());
  if (auto bundled = bundled_presets()) {
    struct stat st {};
    // Without a bundled folder nothing is seeded, and the call still succeeds with the user's
    // folder as it is.
    if (::stat(bundled->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) seed_from(*bundled, folder);
  }
  return folder;
}

}  // namespace

Result<std::string> read_preset_personality(const std::string& name) {
  // The name becomes part of a path below, so it is checked before any folder is looked up.
  if (!is_valid_preset_name(name)) return fail("Invalid preset name");
  store_door::read(Store::DataFolder);
  auto data = data_dir();
  if (!data) return fail(std::move(data.error()));
  std::string file = name + ".md";
  auto user = *data / "presets" / file;
  // Once the user's file exists it decides the answer: if it cannot be read, that is the error,
  // and the bundled preset is not tried.
  if (path_exists(user)) {
    auto text = read_text(user);
    if (!text) return fail("Failed to read preset: {}", text.error());
    return std::move(*text);
  }
  if (auto bundled = bundled_presets(); bundled && path_exists(*bundled / file)) {
    auto text = read_text(*bundled / file);
    if (!text) return fail("Failed to read bundled preset: {}", text.error());
    return std::move(*text);
  }
  return fail("Preset '{}' not found", name);
}

Result<std::string> ensure_presets_folder() {
  auto folder = ensure_presets_path();
  if (!folder) return fail(std::move(folder.error()));
  return utf8::utf8_lossy(folder->string());
}

Result<std::string> open_presets_folder() {
  auto folder = ensure_presets_path();
  if (!folder) return fail(std::move(folder.error()));
  if (auto started = opener::start_with_desktop(folder->string()); !started) {
    return fail("Could not open presets folder: {}", started.error());
  }
  // The opener got the path's own bytes; this text may differ from them where the path is not
  // valid UTF-8.
  return utf8::utf8_lossy(folder->string());
}

Result<std::string> open_logs_folder() {
  auto data = data_dir();
  if (!data) return fail(std::move(data.error()));
  auto folder = *data / "logs";
  if (auto made = files::create_dirs(folder); !made) return fail("Failed to create logs directory: {}", made.error());
  (void)opener::start_with_desktop(folder.string());
  return utf8::utf8_lossy(folder.string());
}

}  // namespace korv::data
