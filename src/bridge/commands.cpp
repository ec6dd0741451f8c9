#include "bridge/admin_client.hpp"
#include "bridge/bridge_alerts.hpp"
#include "bridge/bridge_server.hpp"
#include "bridge/mobile_update.hpp"
#include "chat/bridge_notices.hpp"
#include "crash/exit_cleanup.hpp"
#include "dispatch/command_table.hpp"
#include "forward/forward.hpp"
#include "node/node_environment.hpp"
#include "startup/startup_hooks.hpp"

namespace korv::bridge {
namespace {

Status broadcast_command(std::string alert_type, std::string title, std::string body,
                         std::optional<std::string> job_id, std::optional<Json> data) {
  return broadcast_alert({std::move(alert_type), std::move(title), std::move(body), std::move(job_id), std::move(data)});
}

}  // namespace

void register_commands(CommandTable& t) {
  // The bridge's child, port and token are the bridge store; its start, stop
  // and status keep the order they were sent in. A start gives its child the
  // environment of every Node child and empties "bridge.log".
  auto d = t.touching(Store::Bridge, {});
  t.sync("get_bridge_port", {}, [] { return bridge_port(); });
  // The token file beside the data folder, behind the runtime mode's gate.
  t.sync_off_window("bridge_admin_token", {}, &bridge_admin_token).reads(Store::Bridge | Store::DataFolder);
  // Sync commands whose bodies wait on a child or the network run off the
  // window's thread.
  // The bridge server outlives its start and asks the credential service as
  // long as it runs: the service answers it as the stores are, and the
  // start holds the secret store only to start.
  t.sync_off_window("bridge_start", {"port"}, &bridge_start)
      .reads_to_start(node::kChildEnvironmentReads)
      .reads(Store::Team | Store::Bridge | Store::DataFolder)
      .changes(Store::Bridge | Store::DataFolder);
  t.sync_off_window("bridge_stop", {}, &bridge_stop).changes(Store::Bridge);
  t.async("bridge_status", {}, &bridge_status_blocking)
      .reads_to_start(node::kChildEnvironmentReads)
      .reads(forward::kNodeRunReads | Store::Bridge);
  // The Node program keeps the mobile pairing token, a part of the bridge
  // that bridge_status reports; the admin token every Node child carries
  // stays as it is, so no child's start waits for it.
  t.sync_off_window("bridge_regenerate_token", {}, &bridge_regenerate_token)
      .reads_to_start(node::kChildEnvironmentReads)
      .reads(forward::kNodeRunReads)
      .changes(Store::Bridge);
  t.sync_off_window("bridge_broadcast_alert", {"alertType", "title", "body", "jobId", "data"}, &broadcast_command);
  // An expo update of the mobile project's own folder.
  t.sync_off_window("publish_mobile_update", {"message"}, &publish_mobile_update).reads(Store::UserFiles);

  bridge::set_bridge_alert_sender(&broadcast_alert);
  chat::set_bridge_notifier({.history_updated = &notify_history_updated, .confirm_required = &notify_confirm_required});
  node::env::set_bridge_admin_token_source([] { return admin_token(); });
  startup_hooks::set_bridge_start([]() -> Status {
    auto started = bridge_start(std::nullopt);
    if (!started) return fail(std::move(started.error()));
    return {};
  });
  exit_cleanup::add_stop_hook(exit_cleanup::StopStep::Bridge, &bridge_stop);
}

}  // namespace korv::bridge
