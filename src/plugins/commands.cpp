#include "dispatch/command_table.hpp"
#include "plugins/catalog_plugins.hpp"

namespace korv::plugins {

void register_commands(CommandTable& t) {
  // The registry is "plugins/registry.json" of the data folder; an install
  // or a removal writes the plugin's folder among the skills; the listing
  // says whether the selected business holds each plugin's credentials.
  // A change waits for another copy's lock of the registry: off the window's thread.
  constexpr StoreSet kCredentials = Store::Config | Store::Businesses | Store::Secrets;
  t.sync_off_window("set_catalog_plugin_agent_access", {"id", "agentAccess", "agentNames"}, &set_catalog_plugin_agent_access)
      .changes(Store::DataFolder);
  t.sync_off_window("remove_catalog_plugin", {"id"}, &remove_catalog_plugin).changes(Store::Skills | Store::DataFolder);
  t.sync_off_window("install_catalog_plugin", {"id"}, &install_catalog_plugin)
      .changes(Store::Skills | Store::DataFolder);
  t.sync_off_window("list_catalog_plugins", {}, &list_catalog_plugins).reads(kCredentials | Store::DataFolder);
}

}  // namespace korv::plugins
