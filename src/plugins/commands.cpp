#include "app/command_table.hpp"
#include "plugins/catalog_plugins.hpp"

namespace korv::plugins {

void register_commands(CommandTable& t) {
  // A change waits for another copy's lock of the registry: kStoresLane.
  t.in_lane(kStoresLane, CommandMode::Sync, "set_catalog_plugin_agent_access", {"id", "agentAccess", "agentNames"}, &set_catalog_plugin_agent_access);
  t.in_lane(kStoresLane, CommandMode::Sync, "remove_catalog_plugin", {"id"}, &remove_catalog_plugin);
  t.in_lane(kStoresLane, CommandMode::Sync, "install_catalog_plugin", {"id"}, &install_catalog_plugin);
  t.sync("list_catalog_plugins", {}, &list_catalog_plugins);
}

}  // namespace korv::plugins
