// Business tasks, personal tasks, home records, growth campaigns, video
// research and monetization goals: the Node program keeps every record, and
// each command forwards one Node method (forward/forward.hpp).
//
// Two call shapes share the table. Task commands send JSON values as compact
// sorted JSON and read the reply with "Parse error: {}" (answer_data,
// answer_null). Growth commands send the frontend's JSON texts exactly as
// received, booleans as "true"/"false", and read the reply with "Failed to
// parse response: {}" (response_data, response_bool for the deletes).
#include "dispatch/command_table.hpp"
#include "forward/forward.hpp"
#include "tasks/home_health.hpp"
#include "tasks/video_research.hpp"
#include "workspace_pilot/runtime_mode.hpp"

namespace korv::tasks {
namespace {

// Moving tasks between businesses runs local server work: the runtime mode
// must allow it before anything is written or sent.
Status local_workers_gate(const forward::Texts&) { return runtime_mode::allow_local_workers(); }

}  // namespace

void register_commands(CommandTable& t) {
  using namespace forward;
  // The move reads the runtime mode's file first.
  constexpr RowTouches kTransferTouches{Store::DataFolder, Store::Records, true};
  register_rows(t, {
      // Business tasks.
      {"tasks_list", "tasks-list", {opt_text("businessId")}, answer_data, reads_records},
      {"task_create", "task-create", {json_value("data"), opt_text("businessId")}, answer_data, changes_records},
      {"task_update", "task-update", {text("id"), json_value("data")}, answer_data, changes_records},
      {"task_delete", "task-delete", {text("id")}, answer_null, changes_records},
      Row{"task_workflow", "task-workflow", {json_value("input").spilled()}, answer_data, changes_records}.on_pool(
          "{}"),
      Row{"task_transfer_business", "task-transfer-business", {json_value("input").spilled()}, answer_data,
          kTransferTouches}
          .checked_by(local_workers_gate)
          .on_pool("{}"),

      // Personal tasks and home records.
      {"personal_tasks_list", "personal-tasks-list", {}, answer_data, reads_records},
      {"personal_task_create", "personal-task-create", {json_value("data")}, answer_data, changes_records},
      {"personal_task_update", "personal-task-update", {text("id"), json_value("data")}, answer_data, changes_records},
      {"personal_task_delete", "personal-task-delete", {text("id")}, answer_null, changes_records},
      {"home_grocery_list", "home-grocery-list", {}, answer_data, reads_records},
      {"home_grocery_create", "home-grocery-create", {json_value("data")}, answer_data, changes_records},
      {"home_grocery_update", "home-grocery-update", {text("id"), json_value("data")}, answer_data, changes_records},
      {"home_grocery_delete", "home-grocery-delete", {text("id")}, answer_null, changes_records},
      {"home_household_list", "home-household-list", {}, answer_data, reads_records},
      {"home_household_upsert", "home-household-upsert", {json_value("data")}, answer_data, changes_records},
      {"home_household_delete", "home-household-delete", {text("id")}, answer_null, changes_records},
      {"home_health_upsert", "home-health-upsert", {json_value("data")}, answer_data, changes_records},
      {"home_health_delete", "home-health-delete", {text("date")}, answer_null, changes_records},
      {"home_health_exercise_reminder_get", "home-health-exercise-reminder-get", {}, answer_data, reads_records},
      {"home_health_exercise_reminder_set", "home-health-exercise-reminder-set", {json_value("data")}, answer_data,
       changes_records},
      {"home_essentials_list", "home-essentials-list", {}, answer_data, reads_records},

      // Campaign runs, source materials and artifacts.
      {"growth_campaign_daily_run", "growth-campaign-daily-run",
       {text("campaignId"), opt_text("reason", "manual"), opt_text("mode"), opt_u32("maxAssets", ""),
        opt_text("sourceMaterialId")},
       response_data, changes_records},
      {"growth_campaign_harvest", "growth-campaign-harvest", {text("campaignId")}, response_data, changes_records},
      {"growth_source_material_mark_used", "growth-source-material-mark-used",
       {text("id"), opt_bool_word("used", "true")}, response_data, changes_records},
      {"growth_source_material_delete", "growth-source-material-delete", {text("id")}, response_data, changes_records},
      {"growth_source_material_save", "growth-source-material-save", {text("rowJson").spilled()}, response_data,
       changes_records},
      {"growth_source_materials_list", "growth-source-materials-list", {opt_text("filterJson", "{}")},
       response_data, reads_records},
      {"growth_campaign_artifact_versions", "growth-campaign-artifact-versions", {text("id")}, response_data,
       reads_records},
      {"growth_campaign_artifact_save", "growth-campaign-artifact-save", {text("rowJson").spilled()},
       response_data, changes_records},
      {"growth_campaign_artifacts_list", "growth-campaign-artifacts-list", {opt_text("filterJson", "{}")},
       response_data, reads_records},

      // Video research: only the operations of the allow-list reach Node.
      Row{"video_research", "video-research", {text("operation"), text("payloadJson").spilled()},
          video_research_reply, changes_records}
          .checked_by(check_video_research_operation),

      // Campaign events, life-cycle events, metrics and the review queue.
      {"growth_campaign_event_save", "growth-campaign-event-save", {text("rowJson").spilled()}, response_data,
       changes_records},
      {"growth_campaign_events_list", "growth-campaign-events-list", {opt_text("filterJson", "{}")},
       response_data, reads_records},
      {"product_lifecycle_event_record", "product-lifecycle-event-record", {text("rowJson")}, response_data,
       changes_records},
      {"product_lifecycle_event_sync_status", "product-lifecycle-event-sync-status", {text("rowJson")},
       response_data, changes_records},
      {"product_lifecycle_events_list", "product-lifecycle-events-list", {opt_text("filterJson", "{}")},
       response_data, reads_records},
      {"growth_metric_snapshot_save", "growth-metric-snapshot-save", {text("rowJson")}, response_data, changes_records},
      {"growth_metric_snapshot_delete", "growth-metric-snapshot-delete", {text("id")}, response_bool, changes_records},
      {"growth_metric_snapshots_list", "growth-metric-snapshots-list", {opt_text("filterJson", "{}")},
       response_data, reads_records},
      {"growth_campaign_insights", "growth-campaign-insights", {opt_text("filterJson", "{}")}, response_data,
       reads_records},
      {"growth_review_item_save", "growth-review-item-save", {text("rowJson").spilled()}, response_data,
       changes_records},
      {"growth_review_item_delete", "growth-review-item-delete", {text("id")}, response_bool, changes_records},
      {"growth_review_items_list", "growth-review-items-list", {opt_text("filterJson", "{}")}, response_data,
       reads_records},

      // Campaign records.
      {"growth_campaigns_list", "growth-campaigns-list", {opt_text("filterJson", "{}")}, response_data, reads_records},
      {"growth_campaign_save", "growth-campaign-save", {text("rowJson").spilled()}, response_data, changes_records},
      {"growth_campaign_delete", "growth-campaign-delete", {text("id")}, response_bool, changes_records},
      {"growth_campaign_source_rotation", "growth-campaign-source-rotation", {text("campaignId")}, response_data,
       changes_records},
      {"growth_campaign_evidence_handoff", "growth-campaign-evidence-handoff", {text("id")}, response_data,
       changes_records},

      // Monetization goals.
      {"monetization_goals_list", "monetization-goals-list", {opt_text("businessId")}, response_data, reads_records},
      {"monetization_goal_save", "monetization-goal-save", {text("goalJson").spilled()}, response_data,
       changes_records},
      {"monetization_goal_delete", "monetization-goal-delete", {text("id")}, response_bool, changes_records},
      {"monetization_goal_create_x", "monetization-goal-create-x", {text("businessId"), opt_text("accountHandle")},
       response_data, changes_records},
  });
  t.async("home_health_list", {"limit"}, &home_health_list)
      .reads_to_start(node::kChildEnvironmentReads)
      .reads(kNodeRunReads | Store::Records);
}

}  // namespace korv::tasks
