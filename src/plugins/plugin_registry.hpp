#pragma once
// Catalog plugins: the manifest "plugin.json" of a catalog folder, the
// ownership marker ".korv-plugin.json" left in an installed plugin's skill
// folder, and the registry "plugins/registry.json" of the data folder.
//
// Manifests, markers and registries are read strictly: unknown keys are
// dropped, a repeated key or a null where a list belongs is an error. The
// registry never fails to read (a missing or damaged one reads as empty);
// before a damaged file is replaced its bytes are kept as
// "registry.json.unreadable" (" (2)", " (3)" ... when that is taken), so the
// entries each damaged copy held can still be recovered.
// Registry and marker are replaced through a temporary sibling and a rename.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/update_lock.hpp"

namespace korv::plugins {

struct ConnectionField {
  std::string key;
  std::string label;
  std::string description;
  std::string placeholder;
  bool secret = false;
};

struct PluginManifest {
  std::uint32_t schema_version = 0;
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::string category;
  std::string icon;
  std::string publisher;
  bool verified = false;
  bool featured = false;
  std::vector<std::string> permissions;
  std::vector<std::string> credentials;
  std::vector<ConnectionField> connection_fields;
  std::vector<std::string> platforms;  // empty: every platform
  std::vector<std::string> tags;
};

inline constexpr std::string_view kDefaultAgentAccess = "all";

struct RegistryEntry {
  std::string version;
  std::uint64_t installed_at = 0;  // seconds since 1970
  bool enabled = false;
  std::string agent_access = std::string(kDefaultAgentAccess);  // "all" or "selected"
  std::vector<std::string> agent_names;
};

struct PluginRegistry {
  std::uint32_t version = 1;
  std::map<std::string, RegistryEntry> plugins;
};

inline constexpr std::string_view kManifestFile = "plugin.json";
inline constexpr std::string_view kSkillFile = "SKILL.md";
inline constexpr std::string_view kMarkerFile = ".korv-plugin.json";

// `.korv` in the home folder; "Cannot determine the user home directory."
Result<std::filesystem::path> korv_root();
Result<std::filesystem::path> registry_path();

// One catalog folder's manifest, validated: version 1, a plugin id, the id
// equal to the folder's name, a SKILL.md file beside it.
Result<PluginManifest> read_manifest(const std::filesystem::path& folder);
// The manifest text parsed by the strict reading rules, nothing validated.
Result<PluginManifest> parse_manifest(std::string_view text);

PluginRegistry read_registry();
std::string default_agent_access();
Status write_registry(const PluginRegistry& registry);
// Held from a change's read_registry to its write_registry, so that no
// change, of this process or of another copy of the program, is lost
// between them. Makes the registry's folder.
Result<files::UpdateLock> lock_registry();

// The manifest as the marker holds it: all fifteen keys, two-space pretty
// form, one final line feed.
std::string marker_text(const PluginManifest& manifest);
Status write_marker(const std::filesystem::path& skill_folder, const PluginManifest& manifest);

// A regular file, or a symbolic link to one.
bool is_existing_file(const std::filesystem::path& path);

// Non-empty, only "a"-"z", "0"-"9" and "-".
bool is_valid_plugin_id(std::string_view id);

}  // namespace korv::plugins

template <>
struct korv::json::Record<korv::plugins::ConnectionField> {
  using T = korv::plugins::ConnectionField;
  static constexpr std::string_view name = "ConnectionField";
  static constexpr auto fields =
      std::make_tuple(field("key", &T::key), field("label", &T::label), field("description", &T::description),
                      field("placeholder", &T::placeholder), field("secret", &T::secret));
};

template <>
struct korv::json::Record<korv::plugins::PluginManifest> {
  using T = korv::plugins::PluginManifest;
  static constexpr std::string_view name = "PluginManifest";
  static constexpr auto fields = std::make_tuple(
      field("schemaVersion", &T::schema_version), field("id", &T::id), field("name", &T::name),
      field("description", &T::description), field("version", &T::version), field("category", &T::category),
      field("icon", &T::icon), field("publisher", &T::publisher), field("verified", &T::verified),
      field("featured", &T::featured), field("permissions", &T::permissions), field("credentials", &T::credentials),
      field_default("connectionFields", &T::connection_fields), field_default("platforms", &T::platforms),
      field("tags", &T::tags));
};

template <>
struct korv::json::Record<korv::plugins::RegistryEntry> {
  using T = korv::plugins::RegistryEntry;
  static constexpr std::string_view name = "RegistryEntry";
  static constexpr auto fields =
      std::make_tuple(field("version", &T::version), field("installedAt", &T::installed_at),
                      field("enabled", &T::enabled), field_default("agentAccess", &T::agent_access),
                      field_default("agentNames", &T::agent_names));
};

template <>
struct korv::json::Record<korv::plugins::PluginRegistry> {
  using T = korv::plugins::PluginRegistry;
  static constexpr std::string_view name = "PluginRegistry";
  static constexpr auto fields = std::make_tuple(field("version", &T::version), field("plugins", &T::plugins));
};
