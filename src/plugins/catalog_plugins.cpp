#include "plugins/catalog_plugins.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "core/resource_dir.hpp"
#include "core/files.hpp"
#include "core/store_door.hpp"
#include "core/sys_error.hpp"
#include "credentials/skill_credentials.hpp"
#include "core/unicode_space.hpp"
#include "node/node_location.hpp"
#include "plugins/plugin_registry.hpp"

namespace korv::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidId = "Invalid plugin id.";
constexpr std::string_view kNotFromCatalog = "Korvane will only remove plugins installed through the catalog.";

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_compatible(const PluginManifest& m) {
  return m.platforms.empty() || std::ranges::find(m.platforms, kPlatformWord) != m.platforms.end();
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::vector<std::string> missing_credentials(const PluginManifest& m) {
  std::vector<std::string> missing;
  for (const auto& name : m.credentials) {
    std::string value = credentials::get_skill_cred_for_business(name, credentials::selected_credential_business());
    if (unicode::trim_unicode_space(value).empty()) missing.push_back(name);
  }
  return missing;
}

OrderedJson catalog_row(const PluginManifest& m, const RegistryEntry* entry) {
  OrderedJson row = json::to_ordered(m);
  row["installed"] = entry != nullptr;
  row["installedVersion"] = entry ? OrderedJson(entry->version) : OrderedJson(nullptr);
  row["enabled"] = entry ? entry->enabled : false;
  bool compatible = is_compatible(m);
  row["compatible"] = compatible;
  row["compatibilityNotes"] = OrderedJson::array(
      {compatible ? fmt::format("Compatible with {}", kPlatformWord) : fmt::format("Requires {}", join(m.platforms, ", "))});
  auto missing = missing_credentials(m);
  row["connected"] = missing.empty();
  row["missingCredentials"] = missing;
  row["agentAccess"] = entry ? entry->agent_access : default_agent_access();
  row["agentNames"] = entry ? entry->agent_names : std::vector<std::string>{};
  return row;
}

std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

bool lexists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A temporary of the atomic writer for one of a skill folder's two files
// that no writer holds any more.
bool is_stale_skill_temporary(const fs::path& path) {
  const std::string name = path.filename().native();
  return (files::is_atomic_temp_name(name, kSkillFile) || files::is_atomic_temp_name(name, kMarkerFile)) &&
         files::atomic_temp_is_stale(path);
}

// A folder of ours at the skill's place that a killed first install left
// behind: a real folder holding nothing but stale temporaries (once they
// are swept, nothing).
bool holds_only_stale_temporaries(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec || !is_stale_skill_temporary(it->path())) return false;
  }
  return !ec;
}

// A first install builds the skill folder whole under a name of its own in
// the skills folder (no skill name holds a dot) and renames it into place,
// so a kill leaves either no skill folder or a complete one with its
// marker. The caller holds the registry lock: a build folder found here was
// left by a killed install. A place that holds only stale temporaries is
// emptied first, and the rename takes it over.
Status build_skill_folder(const fs::path& skills, const fs::path& folder, std::string_view skill,
                          const PluginManifest& manifest) {
  const fs::path build = skills / ("." + manifest.id + ".install");
  std::error_code ec;
  fs::remove_all(build, ec);
  if (ec) return fail("Failed to create plugin directory: {}", ec.message());
  if (auto made = files::create_dirs(build); !made) return fail("Failed to create plugin directory: {}", made.error());
  auto failed = [&](std::string message) -> Status {
    std::error_code ignored;
    fs::remove_all(build, ignored);
    return fail(std::move(message));
  };
  if (auto st = files::write_atomic(build / kSkillFile, skill, 0644); !st) {
    return failed(fmt::format("Failed to install plugin skill: {}", st.error()));
  }
  if (auto st = write_marker(build, manifest); !st) return failed(st.error());
  // Anything else that turned up meanwhile stays, and the rename fails.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_stale_skill_temporary(it->path())) ::unlink(it->path().c_str());
  }
  if (::rename(build.c_str(), folder.c_str()) != 0) {
    return failed(fmt::format("Failed to create plugin directory: {}", errno_text(errno)));
  }
  return {};
}

}  // namespace

Result<fs::path> catalog_root() {
  std::vector<fs::path> candidates;
  if (auto resources = resources::resource_dir()) candidates.push_back(*resources / "plugins-catalog");
  // Only a development run takes a catalog from the folder it was started in.
  if (node::development_run()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) {
      candidates.push_back(cwd / "plugins-catalog");
      candidates.push_back(cwd / ".." / "plugins-catalog");
    }
  }
  for (auto& candidate : candidates) {
    if (is_folder(candidate)) return std::move(candidate);
  }
  return fail("The bundled plugin catalog could not be found.");
}

Result<OrderedJson> list_catalog_plugins() {
  auto root = catalog_root();
  if (!root) return fail(std::move(root.error()));
  PluginRegistry registry = read_registry();
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return fail("Failed to read plugin catalog: {}", ec.message());

  struct Row {
    PluginManifest manifest;
    OrderedJson json;
  };
  std::vector<Row> rows;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_folder(it->path())) continue;
    auto manifest = read_manifest(it->path());
    if (!manifest) {
      std::fprintf(stderr, "Skipping invalid plugin package: %s\n", manifest.error().c_str());
      continue;
    }
    auto entry = registry.plugins.find(manifest->id);
    OrderedJson json = catalog_row(*manifest, entry == registry.plugins.end() ? nullptr : &entry->second);
    rows.push_back({std::move(*manifest), std::move(json)});
  }
  std::ranges::stable_sort(rows, [](const Row& a, const Row& b) {
    if (a.manifest.featured != b.manifest.featured) return a.manifest.featured;
    return a.manifest.name < b.manifest.name;
  });
  OrderedJson out = OrderedJson::array();
  for (auto& row : rows) out.push_back(std::move(row.json));
  return out;
}

Status install_catalog_plugin(const std::string& id) {
  if (!is_valid_plugin_id(id)) return fail(std::string(kInvalidId));
  auto root = catalog_root();
  if (!root) return fail(std::move(root.error()));
  const fs::path package = *root / id;
  if (!is_folder(package)) return fail("Plugin '{}' was not found in the catalog.", id);
  auto manifest = read_manifest(package);
  if (!manifest) return fail(std::move(manifest.error()));
  if (!is_compatible(*manifest)) return fail("{} is not compatible with this operating system.", manifest->name);

  auto data = korv_root();
  if (!data) return fail(std::move(data.error()));
  // The skills folder, past the skills' own code: their door all the same.
  store_door::change(Store::Skills);
  const fs::path skills = *data / "skills";
  const fs::path folder = skills / manifest->id;
  // Held from here to the registry's write: no other install, of this
  // process or another copy, builds the same folder meanwhile.
  auto held = lock_registry();
  if (!held) return fail(std::move(held.error()));
  const bool installed = lexists(folder) && is_existing_file(folder / kMarkerFile);
  if (lexists(folder) && !installed && !holds_only_stale_temporaries(folder)) {
    return fail("A custom skill named '{}' already exists. Rename it before installing this plugin.", manifest->id);
  }
  // Replaced through a new file and a rename: a SKILL.md that is a link is
  // replaced, never written through.
  auto skill = files::read_file(package / kSkillFile);
  if (!skill) return fail("Failed to install plugin skill: {}", skill.error());
  if (installed) {
    if (auto st = files::write_atomic(folder / kSkillFile, *skill, 0644); !st) {
      return fail("Failed to install plugin skill: {}", st.error());
    }
    if (auto st = write_marker(folder, *manifest); !st) return st;
  } else if (auto st = build_skill_folder(skills, folder, *skill, *manifest); !st) {
    return st;
  }

  PluginRegistry registry = read_registry();
  RegistryEntry entry{.version = manifest->version, .installed_at = now_seconds(), .enabled = true};
  if (auto previous = registry.plugins.find(manifest->id); previous != registry.plugins.end()) {
    entry.agent_access = std::move(previous->second.agent_access);
    entry.agent_names = std::move(previous->second.agent_names);
  }
  registry.plugins[manifest->id] = std::move(entry);
  return write_registry(registry);
}

Status remove_catalog_plugin(const std::string& id) {
  if (!is_valid_plugin_id(id)) return fail(std::string(kInvalidId));
  auto data = korv_root();
  if (!data) return fail(std::move(data.error()));
  store_door::change(Store::Skills);
  const fs::path folder = *data / "skills" / id;
  // Held from the marker's check to the registry's write, as an install
  // holds it: an install under way cannot put the folder back in between.
  auto held = lock_registry();
  if (!held) return fail(std::move(held.error()));
  auto marker = files::read_file(folder / kMarkerFile);
  if (!marker) return fail(std::string(kNotFromCatalog));
  auto manifest = parse_manifest(*marker);
  if (!manifest) return fail("The plugin ownership marker is invalid; no files were removed.");
  if (manifest->id != id) return fail("The plugin ownership marker does not match; no files were removed.");
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return fail("Failed to remove plugin: {}", ec.message());

  PluginRegistry registry = read_registry();
  registry.plugins.erase(id);
  return write_registry(registry);
}

Status set_catalog_plugin_agent_access(const std::string& id, const std::string& agent_access,
                                       const std::vector<std::string>& agent_names) {
  if (!is_valid_plugin_id(id)) return fail(std::string(kInvalidId));
  if (agent_access != "all" && agent_access != "selected") return fail("Agent access must be 'all' or 'selected'.");
  auto held = lock_registry();
  if (!held) return fail(std::move(held.error()));
  PluginRegistry registry = read_registry();
  auto entry = registry.plugins.find(id);
  if (entry == registry.plugins.end()) return fail("Install the plugin before assigning it to agents.");
  entry->second.agent_access = agent_access;
  entry->second.agent_names.clear();
  for (const auto& name : agent_names) {
    std::string_view trimmed = unicode::trim_unicode_space(name);
    if (!trimmed.empty()) entry->second.agent_names.emplace_back(trimmed);
  }
  return write_registry(registry);
}

}  // namespace korv::plugins
