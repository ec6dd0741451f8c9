#include "scheduling/auto_ops_pass.hpp"

#include <fmt/format.h>

#include <limits>

#include "bridge/bridge_alerts.hpp"
#include "core/unicode_space.hpp"
#include "credentials/business_access.hpp"
#include "scheduling/json_members.hpp"

namespace korv::scheduling {
namespace {

// A non-negative JSON integer.
std::optional<std::uint64_t> count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

// A JSON integer in the signed 64-bit range, else 0.
std::int64_t millis(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return 0;
}

void send_alert(const Json& item, const std::string& id) {
  Json marker = {{"businessId", member(item, "businessId")},
                 {"kind", "auto-ops-approval"},
                 {"status", member(item, "status")},
                 {"workItemId", id}};
  // The bridge reports its own failures; the id stays alerted whatever happens.
  (void)bridge::bridge_broadcast_alert("system", auto_ops_alert_title(item), auto_ops_alert_body(item), id,
                                    Json{{"marker", std::move(marker)}});
}

void emit(AppHandle& app, std::string_view event, const Json& payload) { app.emit(event, json::dump(payload)); }

void run_worker_cycle(AppHandle& app, const SchedulerWorld& world) {
  auto reply = world.node({"continuous-ops-worker-cycle"});
  if (!reply) {
    world.log(fmt::format("[continuous-ops] Worker cycle error: {}", reply.error()));
    return;
  }
  auto doc = json::parse(*reply);
  if (!doc) return;
  if (!is_true(member(*doc, "success"))) {
    auto error = text(member(*doc, "error"));
    world.log(fmt::format("[continuous-ops] Worker cycle error: {}", error ? *error : "unknown"));
    return;
  }
  const Json& data = member(*doc, "data");
  const Json& progress = member(data, "progress");
  const Json& dialogue = member(data, "dialogue");
  std::set<std::string> seen;
  for (const Json* source : {&progress, &dialogue}) {
    const Json& events = member(*source, "peerDialogueEvents");
    if (!events.is_array()) continue;
    for (const Json& event : events) {
      auto id = text(member(event, "eventId"));
      if (!id || id->empty()) continue;
      if (seen.emplace(*id).second) emit(app, "continuous-ops-peer-dialogue", event);
    }
  }
  if (!progress.is_null()) emit(app, "continuous-ops-progress", progress);
  if (!dialogue.is_null()) emit(app, "continuous-ops-dialogue", dialogue);
}

}  // namespace

bool auto_ops_attention_visible(const Json& item, bool enabled, std::int64_t now_ms) {
  if (!enabled) return false;
  const auto details = text(member(item, "details")).value_or("");
  if (details.find("[MORNING_GOAL_DISCUSSION:v1]") != std::string_view::npos) {
    const Json& discussion = member(member(item, "evidence"), "morningDiscussion");
    if (!is_true(member(discussion, "unread"))) return false;
    if (millis(member(discussion, "followUpAt")) > now_ms) return false;
  }
  auto business = text(member(item, "businessId"));
  if (!business) return false;
  auto access = credentials::business_access({std::string(*business)});
  if (!access) return false;
  const Json& businesses = member(*access, "businesses");
  return businesses.is_array() && !businesses.empty() && is_true(member(businesses.front(), "allowed"));
}

bool auto_ops_item_runnable(const Json& item, std::string_view mode) {
  const auto action = text(member(item, "actionClass")).value_or("observe");
  if (action == "observe") return true;
  if (action == "internal_draft") return mode == "governed" || mode == "draft";
  return mode == "governed" && !member(item, "approvedAt").is_null();
}

std::string auto_ops_alert_title(const Json& item) {
  if (auto details = text(member(item, "details")); details && details->find("[OWNER_INPUT_REQUIRED]") != std::string_view::npos)
    return "Auto Ops needs your decision";
  if (text(member(member(item, "approvalBrief"), "recommendation")) == "complete_setup_first")
    return "Auto Ops setup needed before launch";
  return "Auto Ops approval requested";
}

std::string auto_ops_alert_body(const Json& item) {
  if (auto question = text(member(member(item, "approvalBrief"), "question"));
      question && !unicode::trim_unicode_space(*question).empty())
    return std::string(*question);
  return std::string(text(member(item, "title")).value_or("Auto Ops decision"));
}

void run_auto_ops_half(AppHandle& app, const SchedulerWorld& world, AutoOpsMemory& memory) {
  if (auto tick = world.node({"continuous-ops-supervisor-tick"}); !tick)
    world.log(fmt::format("[continuous-ops] Supervisor tick error: {}", tick.error()));

  auto reply = world.node({"continuous-ops-snapshot", ""});
  if (!reply) return;
  auto doc = json::parse(*reply);
  if (!doc) return;
  // A failure envelope is no snapshot: reading it as an empty one would
  // forget every alert and raise them all again next pass.
  if (!is_true(member(*doc, "success"))) return;
  const Json& snapshot = member(*doc, "data");
  const Json& settings = member(snapshot, "settings");
  const bool enabled = is_true(member(settings, "enabled"));
  const std::string mode(text(member(settings, "mode")).value_or("observe"));

  std::set<std::string> visible_ids;
  if (const Json& waiting = member(snapshot, "waitingForYou"); waiting.is_array()) {
    for (const Json& item : waiting) {
      auto id = text(member(item, "id"));
      if (!id) continue;
      if (!auto_ops_attention_visible(item, enabled, world.utc_ms())) continue;
      visible_ids.emplace(*id);
      if (!memory.alerted_approval_ids.emplace(*id).second) continue;
      send_alert(item, std::string(*id));
    }
  }
  std::erase_if(memory.alerted_approval_ids, [&](const std::string& id) { return !visible_ids.contains(id); });

  const Json& working = member(snapshot, "workingNow");
  const std::uint64_t working_count = working.is_array() ? working.size() : 0;
  const std::uint64_t limit = std::max<std::uint64_t>(count(member(settings, "maxConcurrency")).value_or(1), 1);
  if (!enabled || text(member(snapshot, "systemState")) != "ready" || working_count >= limit) return;

  const Json& next = member(snapshot, "next");
  const Json* runnable = nullptr;
  if (next.is_array()) {
    for (const Json& item : next) {
      if (auto_ops_item_runnable(item, mode)) {
        runnable = &item;
        break;
      }
    }
  }
  if (runnable) {
    auto id = text(member(*runnable, "id"));
    auto agent = text(member(*runnable, "assignedAgentName"));
    auto title = text(member(*runnable, "title"));
    if (id && agent && title) {
      emit(app, "continuous-ops-assignment",
           Json{{"agentName", *agent},
                {"assignment", *title},
                {"businessId", member(*runnable, "businessId")},
                {"collaboratorName", member(*runnable, "collaboratorAgentName")},
                {"sessionId", fmt::format("continuous-ops-{}", *id)}});
    }
    run_worker_cycle(app, world);
    return;
  }

  const Json& briefing = member(snapshot, "briefing");
  const auto objectives = count(member(briefing, "activeObjectiveCount")).value_or(0);
  if (objectives == 0 || (next.is_array() && !next.empty()) || is_true(member(briefing, "planningActive"))) return;
  const auto now = world.steady_now();
  if (memory.last_planning_cycle && now - *memory.last_planning_cycle < world.timing.planning_spacing) return;
  memory.last_planning_cycle = now;
  run_worker_cycle(app, world);
}

}  // namespace korv::scheduling
