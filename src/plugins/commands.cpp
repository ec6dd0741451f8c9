#include "app/command_table.hpp"
#include "plugins/catalog_plugins.hpp"

namespace korv::plugins {

void register_commands(CommandTable& t) {
  t.sync("set_catalog_plugin_agent_access", {"id", "agentAccess", "agentNames"}, &set_catalog_plugin_agent_access);
  t.sync("remove_catalog_plugin", {"id"}, &remove_catalog_plugin);
  t.sync("install_catalog_plugin", {"id"}, &install_catalog_plugin);
  t.sync("list_catalog_plugins", {}, &list_catalog_plugins);
}

}  // namespace korv::plugins
