#pragma once
// The Auto Ops half of a scheduler pass, run on the scheduler thread after
// the job tick has been started: the supervisor tick, the snapshot, one owner
// alert per work item that newly waits for the owner and may be shown now,
// then either the next runnable work item is announced to the page or, with
// nothing runnable but objectives active, the Node program may plan (at most
// once a minute); either way one worker cycle runs and its dialogue reaches
// the page.
//
// The memory lives as long as the scheduler thread and is touched by no other
// thread. A pass whose snapshot cannot be had leaves it as it was.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "scheduling/scheduler_world.hpp"

namespace korv::scheduling {

struct AutoOpsMemory {
  // Waiting items already alerted; pruned every pass to the ones still visible.
  std::set<std::string> alerted_approval_ids;
  // When the last planning cycle was started.
  std::optional<std::chrono::steady_clock::time_point> last_planning_cycle;
};

void run_auto_ops_half(AppHandle& app, const SchedulerWorld& world, AutoOpsMemory& memory);

// May this waiting item be shown and alerted now (asks the Team workspace
// about its business).
bool auto_ops_attention_visible(const Json& item, bool enabled, std::int64_t now_ms);

// May this queued item run under the settings' mode.
bool auto_ops_item_runnable(const Json& item, std::string_view mode);

// The owner alert's title and body for a waiting item.
std::string auto_ops_alert_title(const Json& item);
std::string auto_ops_alert_body(const Json& item);

}  // namespace korv::scheduling
