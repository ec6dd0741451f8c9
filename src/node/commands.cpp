#include <mutex>

#include "crash/exit_cleanup.hpp"
#include "dispatch/command_table.hpp"
#include "node/changelog_commands.hpp"
#include "node/dev_backup_commands.hpp"
#include "node/diagnostics_commands.hpp"
#include "node/mcp_commands.hpp"
#include "node/node_api.hpp"
#include "node/node_touches.hpp"
#include "node/passthrough_commands.hpp"

namespace korv::node {

void register_commands(CommandTable& t) {
  // Any Node method, named by the page, and the page's first batch: whatever
  // their methods read and make, but for what only our own bodies write. The
  // environment is theirs only to start.
  open_ended(t.async("invoke_api", {"args"}, &invoke_api)).long_work();
  open_ended(t.sync_off_window("startup_init", {"projectId", "topicId"}, &startup_init)).long_work();
  {
    // The logs, the audit log and the memory index the Node program keeps in
    // the data folder (the memory of the conversations).
    auto by_node = kept_by_node(t, Store::DataFolder, {});
    t.sync_off_window("read_log_file", {}, &read_log_file);
    t.sync_off_window("get_memory_health", {}, &get_memory_health).reads(Store::DataFolder | Store::Chat | kCredentialServiceReads);
    t.sync_off_window("refresh_memory_health", {}, &refresh_memory_health)
        .reads(Store::Chat | kCredentialServiceReads)
        .changes(Store::DataFolder);
    t.async("audit_read", {"limit"}, &audit_read);
    t.sync_off_window("audit_clear", {}, &audit_clear).changes(Store::DataFolder);
    // The user's MCP servers are programs of theirs that read what they
    // like; their states are kept in the data folder.
    t.sync_off_window("get_mcp_status", {}, &get_mcp_status).reads(kOpenEndedReads).long_work();
    t.sync_off_window("reload_mcp", {}, &reload_mcp).reads(kOpenEndedReads).changes(Store::DataFolder).long_work();
  }
  // A host and port looked up and tried; the release notes fetched.
  t.async("ping_node", {"host", "port"}, &ping_node).touches_nothing();
  t.sync_off_window("fetch_changelog", {}, &fetch_changelog).touches_nothing();
  // Changes config.json: off the window's thread.
  t.sync_off_window("save_mcp_servers", {"servers"}, &save_mcp_servers).changes(Store::Config);
  t.sync("get_mcp_servers", {}, &get_mcp_servers).reads(Store::Config);
  // A file or folder the page names, looked at or shown by the desktop.
  t.sync_off_window("reveal_media_file", {"path"}, &reveal_media_file).reads(Store::UserFiles);
  t.sync_off_window("git_get_changelog", {"repoPath"}, &git_get_changelog).reads(Store::UserFiles);
  t.sync_off_window("scan_updates_source", {"path"}, &scan_updates_source).reads(Store::UserFiles);
  // The whole data folder emptied, copied aside or put back.
  t.sync_off_window("reset_app_data", {}, &reset_app_data).changes(StoreSet::all());
  t.sync("is_dev_mode", {}, &is_dev_mode).touches_nothing();
  t.sync_off_window("dev_backup_config", {}, &dev_backup_config).reads(StoreSet::all()).changes(Store::DataFolder);
  t.sync_off_window("dev_restore_config", {}, &dev_restore_config).changes(StoreSet::all());
  t.sync("dev_has_backup", {}, &dev_has_backup).reads(Store::DataFolder);
  t.sync("dev_backup_info", {}, &dev_backup_info).reads(Store::DataFolder);
  // A lifecycle line waits briefly for another copy's lock of the log; the
  // lines keep their order.
  t.sync_off_window("frontend_diagnostic_log", {"message"}, &frontend_diagnostic_log).changes(Store::DataFolder);

  // The table may be built more than once (tests); the stop step is added once.
  static std::once_flag stop_hook;
  std::call_once(stop_hook, [] {
    exit_cleanup::add_stop_hook(exit_cleanup::StopStep::NodeChildren, &stop_node_api_children_for_exit);
  });
}

}  // namespace korv::node
