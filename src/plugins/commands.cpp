#include "app/command_table.hpp"
#include "plugins/catalog_plugins.hpp"

namespace korv::plugins {

void register_commands(CommandTable& t) {
  // A change waits for another copy's lock of the registry: off the window's thread.
  t.sync_off_window("set_catalog_plugin_agent_access", {"id", "agentAccess", "agentNames"}, &set_catalog_plugin_agent_access);
  t.sync_off_window("remove_catalog_plugin", {"id"}, &remove_catalog_plugin);
  t.sync_off_window("install_catalog_plugin", {"id"}, &install_catalog_plugin);
  t.sync_off_window("list_catalog_plugins", {}, &list_catalog_plugins);
}

}  // namespace korv::plugins
