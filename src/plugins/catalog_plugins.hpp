#pragma once
// The catalog plugin commands. The catalog is the read-only folder
// "plugins-catalog" of the resource folder (in a development run also of the
// working folder and its parent), one sub-folder per plugin id holding
// "plugin.json" and "SKILL.md". Installing copies SKILL.md into the user's
// skills folder `skills/<id>/` with the ownership marker beside it and
// records the plugin in the registry; only a folder whose marker names the
// plugin is ever removed, so a skill the user made is never touched. A first
// install builds the folder whole under a hidden name and renames it into
// place, so a kill leaves no folder without its marker; a folder holding
// nothing but the stale temporaries of a killed writer is taken over.
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::plugins {

inline constexpr std::string_view kPlatformWord = "linux";

Result<std::filesystem::path> catalog_root();

// IPC command bodies.
Result<OrderedJson> list_catalog_plugins();
Status install_catalog_plugin(const std::string& id);
Status remove_catalog_plugin(const std::string& id);
Status set_catalog_plugin_agent_access(const std::string& id, const std::string& agent_access,
                                       const std::vector<std::string>& agent_names);

}  // namespace korv::plugins
