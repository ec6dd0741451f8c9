#include <mutex>

#include "app/command_table.hpp"
#include "app/exit_cleanup.hpp"
#include "node/changelog_commands.hpp"
#include "node/dev_backup_commands.hpp"
#include "node/diagnostics_commands.hpp"
#include "node/mcp_commands.hpp"
#include "node/node_api.hpp"
#include "node/passthrough_commands.hpp"

namespace korv::node {

void register_commands(CommandTable& t) {
  t.async("invoke_api", {"args"}, &invoke_api);
  t.sync_off_window("read_log_file", {}, &read_log_file);
  t.sync_off_window("startup_init", {"projectId", "topicId"}, &startup_init);
  t.async("ping_node", {"host", "port"}, &ping_node);
  t.sync_off_window("get_mcp_status", {}, &get_mcp_status);
  t.sync_off_window("reload_mcp", {}, &reload_mcp);
  t.sync_off_window("get_memory_health", {}, &get_memory_health);
  t.sync_off_window("refresh_memory_health", {}, &refresh_memory_health);
  // Changes config.json: off the window's thread.
  t.sync_off_window("save_mcp_servers", {"servers"}, &save_mcp_servers);
  t.sync("get_mcp_servers", {}, &get_mcp_servers);
  t.sync_off_window("reveal_media_file", {"path"}, &reveal_media_file);
  t.sync_off_window("fetch_changelog", {}, &fetch_changelog);
  t.sync_off_window("git_get_changelog", {"repoPath"}, &git_get_changelog);
  t.sync_off_window("scan_updates_source", {"path"}, &scan_updates_source);
  t.async("audit_read", {"limit"}, &audit_read);
  t.sync_off_window("audit_clear", {}, &audit_clear);
  t.sync_off_window("reset_app_data", {}, &reset_app_data);
  t.sync("is_dev_mode", {}, &is_dev_mode);
  t.sync_off_window("dev_backup_config", {}, &dev_backup_config);
  t.sync_off_window("dev_restore_config", {}, &dev_restore_config);
  t.sync("dev_has_backup", {}, &dev_has_backup);
  t.sync("dev_backup_info", {}, &dev_backup_info);
  // A lifecycle line waits briefly for another copy's lock of the log; the
  // lines keep their order.
  t.sync_off_window("frontend_diagnostic_log", {"message"}, &frontend_diagnostic_log);

  // The table may be built more than once (tests); the stop step is added once.
  static std::once_flag stop_hook;
  std::call_once(stop_hook, [] {
    exit_cleanup::add_stop_hook(exit_cleanup::StopStep::NodeChildren, &stop_node_api_children_for_exit);
  });
}

}  // namespace korv::node
