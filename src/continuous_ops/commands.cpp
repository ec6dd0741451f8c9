#include "continuous_ops/auto_ops_calls.hpp"
#include "continuous_ops/work_commands.hpp"
#include "dispatch/command_table.hpp"
#include "node/node_touches.hpp"

namespace korv::continuous_ops {

void register_commands(CommandTable& t) {
  // A pass or a tick runs the work that is due, with agents: anything but
  // what only our own bodies write. Their children start one after another,
  // each reading its environment, so the environment is read for the whole run.
  node::open_ended_in_turn(t.async("continuous_ops_run_now", {}, &continuous_ops_run_now));
  node::open_ended_in_turn(t.async("continuous_ops_supervisor_tick", {}, &continuous_ops_supervisor_tick));

  // The objectives, work items and their settings are kept by the Node
  // program, beside the business's records; a child reads its environment
  // only to start.
  constexpr StoreSet kKept = Store::Schedules | Store::Records;
  auto kept = node::kept_by_node(t, kKept, kKept);
  t.async("continuous_ops_snapshot", {"businessId"}, &continuous_ops_snapshot).changes({});
  t.async("weekly_bot_receipts_owner", {"request"}, value_as_request("weekly-bot-receipts-owner"));
  t.async("continuous_ops_cancel_work_item", {"id", "reason"}, item_with_reason("continuous-ops-work-cancel"));
  t.async("continuous_ops_retire_queued_work_item", {"id", "reason"},
          item_with_reason("continuous-ops-work-retire-queued"));
  t.async("continuous_ops_retire_blocked_work_item", {"id", "reason"}, item_with_reason("continuous-ops-work-retire"));
  t.async("continuous_ops_repair_blocked_work_item", {"id", "reason"}, item_with_reason("continuous-ops-work-repair"));
  t.async("continuous_ops_decline_work_item", {"id", "reason"}, item_with_reason("continuous-ops-work-decline"));
  t.async("continuous_ops_request_work_item_changes", {"id", "feedback"},
          item_with_text("continuous-ops-work-request-changes", "feedback"));
  t.async("continuous_ops_respond_to_owner_request", {"id", "response"},
          item_with_text("continuous-ops-work-respond", "response"));
  t.async("continuous_ops_approve_work_item", {"id"}, &continuous_ops_approve_work_item);
  t.async("continuous_ops_create_work_item", {"input"}, value_as_request("continuous-ops-work-create"));
  t.async("continuous_ops_update_objective", {"id", "patch"}, &continuous_ops_update_objective);
  t.async("continuous_ops_create_objective", {"input"}, value_as_request("continuous-ops-objective-create"));
  t.async("continuous_ops_update_settings", {"patch"}, value_as_request("continuous-ops-settings-update"));
}

}  // namespace korv::continuous_ops
