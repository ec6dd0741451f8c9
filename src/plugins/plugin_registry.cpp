/*
 * Reads, checks and writes the JSON files that track catalog plugins: a package's manifest, the
 * marker in an installed skill folder and the registry under the data folder. A change calls
 * lock_registry, then read_registry, edits the copy and passes it to write_registry while the lock
 * is still held. The read and the write take no lock themselves, so a change made without it can
 * overwrite another one.
 */
#include "plugins/plugin_registry.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "core/set_aside.hpp"
#include "core/store_door.hpp"
#include "data/data_folder.hpp"
#include "data/text_file.hpp"

namespace korv::plugins {

namespace fs = std::filesystem;

bool is_existing_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Neither "." nor "/" passes, so an id joined to a folder names a direct child of it: "web-2" is
// accepted, "../x" is refused.
bool is_valid_plugin_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<fs::path> korv_root() {
  auto home = data::home_folder();
  if (!home) return fail("Cannot determine the user home directory.");
  return *home / ".korv";
}

Result<fs::path> registry_path() {
  auto root = korv_root();
  if (!root) return fail(std::move(root.error()));
  return *root / "plugins" / "registry.json";
}

Result<PluginManifest> parse_manifest(std::string_view text) { return json::read<PluginManifest>(text); }

Result<PluginManifest> read_manifest(const fs::path& folder) {
  const fs::path file = folder / kManifestFile;
  auto text = data::read_text(file);
  if (!text) return fail("Failed to read {}: {}", file.string(), text.error());
  auto manifest = parse_manifest(*text);
  if (!manifest) return fail("Invalid plugin manifest {}: {}", file.string(), manifest.error());
  if (manifest->schema_version != 1) return fail("Plugin {} uses an unsupported manifest version.", manifest->id);
  if (!is_valid_plugin_id(manifest->id)) return fail("Plugin id '{}' is invalid.", manifest->id);
  // Compared as bytes: a name that is not UTF-8 cannot equal a valid id.
  fs::path name = folder.filename().empty() ? folder.parent_path().filename() : folder.filename();
  // A path that ends in a slash has an empty last part, so "catalog/notes/" is compared by its
  // parent's name, "notes".
  if (name.native() != manifest->id) {
    return fail("Plugin folder and manifest id do not match for {}.", manifest->id);
  }
  if (!is_existing_file(folder / kSkillFile)) return fail("Plugin {} has no {} payload.", manifest->id, kSkillFile);
  return manifest;
}

std::string default_agent_access() { return std::string(kDefaultAgentAccess); }

// "plugins/registry.json" is read here and changed only under its lock.
PluginRegistry read_registry() {
  store_door::read(Store::DataFolder);
  auto path = registry_path();
  // Without a home folder the registry reads as empty, while lock_registry and write_registry fail
  // with the error, so a change stops there.
  if (!path) return {};
  // Bounded, and a FIFO in its place fails at once instead of holding the caller.
  auto text = data::read_text(*path);
  if (!text) return {};
  auto registry = json::read<PluginRegistry>(*text);
  if (!registry) return {};
  return std::move(*registry);
}

Result<files::UpdateLock> lock_registry() {
  // The whole change is reported to the door here, ahead of the lock; write_registry does not
  // report it again.
  store_door::change(Store::DataFolder);
  auto path = registry_path();
  if (!path) return fail(std::move(path.error()));
  if (auto made = files::create_dirs(path->parent_path()); !made) {
    return fail("Failed to create plugin registry: {}", made.error());
  }
  return files::lock_for_update(*path);
}

Status write_registry(const PluginRegistry& registry) {
  auto path = registry_path();
  if (!path) return fail(std::move(path.error()));
  if (!path->has_parent_path()) return fail("Invalid plugin registry path.");
  if (auto made = files::create_dirs(path->parent_path()); !made) {
    return fail("Failed to create plugin registry: {}", made.error());
  }
  // A file that does not read as a registry was taken for an empty one; it
  // moves aside rather than being lost with the replacement.
  if (auto existing = data::read_text_if_exists(*path);
      !existing || (*existing && !json::read<PluginRegistry>(**existing))) {
    // A missing file skips this, having nothing to keep. If the move fails, the function returns
    // before the write that would replace the only copy.
    if (auto kept = files::set_aside(*path); !kept) return fail("Failed to replace plugin registry: {}", kept.error());
  }
  std::string text = json::write_pretty(registry) + "\n";
  if (auto st = files::write_atomic(*path, text, 0644); !st) return fail("Failed to write plugin registry: {}", st.error());
  return {};
}

std::string marker_text(const PluginManifest& manifest) { return json::write_pretty(manifest) + "\n"; }

// Removal reads this text back through parse_manifest and compares its id with the plugin's before
// it deletes the folder, so the marker must stay readable by the same strict rules as a manifest.
Status write_marker(const fs::path& skill_folder, const PluginManifest& manifest) {
  if (auto st = files::write_atomic(skill_folder / kMarkerFile, marker_text(manifest), 0644); !st) {
    return fail("Failed to write plugin marker: {}", st.error());
  }
  return {};
}

}  // namespace korv::plugins
