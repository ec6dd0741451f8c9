#include "app/bridge_alerts.hpp"
#include "app/command_table.hpp"
#include "app/exit_cleanup.hpp"
#include "app/startup_hooks.hpp"
#include "bridge/admin_client.hpp"
#include "bridge/bridge_server.hpp"
#include "bridge/mobile_update.hpp"
#include "chat/bridge_notices.hpp"
#include "node/node_environment.hpp"

namespace korv::bridge {
namespace {

Status broadcast_command(std::string alert_type, std::string title, std::string body,
                         std::optional<std::string> job_id, std::optional<Json> data) {
  return broadcast_alert({std::move(alert_type), std::move(title), std::move(body), std::move(job_id), std::move(data)});
}

}  // namespace

void register_commands(CommandTable& t) {
  t.sync("get_bridge_port", {}, [] { return bridge_port(); });
  t.sync_off_window("bridge_admin_token", {}, &bridge_admin_token);
  // Sync commands whose bodies wait on a child or the network run off the
  // window's thread; the bridge's start, stop and status in the order they
  // were sent.
  t.sync_off_window("bridge_start", {"port"}, &bridge_start);
  t.sync_off_window("bridge_stop", {}, &bridge_stop);
  t.async("bridge_status", {}, &bridge_status_blocking);
  t.sync_off_window("bridge_regenerate_token", {}, &bridge_regenerate_token);
  t.sync_off_window("bridge_broadcast_alert", {"alertType", "title", "body", "jobId", "data"}, &broadcast_command);
  t.sync_off_window("publish_mobile_update", {"message"}, &publish_mobile_update);

  app::set_bridge_alert_sender(&broadcast_alert);
  chat::set_bridge_notifier({.history_updated = &notify_history_updated, .confirm_required = &notify_confirm_required});
  node::env::set_bridge_admin_token_source([] { return admin_token(); });
  app::startup_hooks::set_bridge_start([]() -> Status {
    auto started = bridge_start(std::nullopt);
    if (!started) return fail(std::move(started.error()));
    return {};
  });
  exit_cleanup::add_stop_hook(exit_cleanup::StopStep::Bridge, &bridge_stop);
}

}  // namespace korv::bridge
