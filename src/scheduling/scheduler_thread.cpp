#include "scheduling/scheduler_thread.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "scheduling/auto_ops_pass.hpp"
#include "scheduling/json_members.hpp"

namespace korv::scheduling {
namespace {

// The fired jobs of a successful "schedule-tick" reply, logged with `tag`
// and sent to the page. A reply that is not JSON is dropped; one whose
// `success` is not true is handed to `on_failure`.
template <class OnFailure>
void deliver_fired_jobs(AppHandle& app, const SchedulerWorld& world, const std::string& reply, std::string_view tag,
                        OnFailure&& on_failure) {
  auto doc = json::parse(reply);
  if (!doc) return;
  if (!is_true(member(*doc, "success"))) {
    on_failure(*doc);
    return;
  }
  const Json& fired = member(member(*doc, "data"), "firedJobs");
  if (!fired.is_array()) return;
  for (const Json& job : fired) {
    world.log(fmt::format("{}{}", tag, text(member(job, "name")).value_or("?")));
    app.emit("scheduler-fired", json::dump(job));
  }
}

}  // namespace

void run_tick(AppHandle& app, const SchedulerWorld& world, std::atomic<bool>& in_flight) {
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{in_flight};
  if (!world.gate()) return;
  auto reply = world.node({"schedule-tick"});
  if (!reply) {
    world.log(fmt::format("[scheduler-thread] run_node_api error: {}", reply.error()));
    return;
  }
  deliver_fired_jobs(app, world, *reply, "[scheduler-thread] Fired: ", [&](const Json& doc) {
    world.log(fmt::format("[scheduler-thread] Tick error: {}", text(member(doc, "error")).value_or("unknown")));
  });
}

void run_force_tick(AppHandle& app, const SchedulerWorld& world) {
  if (!world.gate()) return;
  auto reply = world.node({"schedule-tick"});
  if (!reply) {
    world.log(fmt::format("[force-tick] Error: {}", reply.error()));
    return;
  }
  deliver_fired_jobs(app, world, *reply, "[force-tick] Fired missed job: ", [](const Json&) {});
}

void run_scheduler(AppHandle& app, std::shared_ptr<const SchedulerWorld> world) {
  const SchedulerWorld& w = *world;
  w.sleep(w.timing.start_delay);
  w.log("[scheduler-thread] Started (tick every 30s)");
  auto in_flight = std::make_shared<std::atomic<bool>>(false);
  AutoOpsMemory memory;
  if (w.exiting()) return;
  for (;;) {
    if (!w.gate()) {
      w.sleep(w.timing.gate_retry);
      if (w.exiting()) return;
      continue;
    }
    bool idle = false;
    if (in_flight->compare_exchange_strong(idle, true)) {
      const bool started = w.start_thread([&app, world, in_flight] { run_tick(app, *world, *in_flight); });
      if (!started) {
        in_flight->store(false);
        w.log("[scheduler-thread] Could not start the tick thread");
      }
    }
    run_auto_ops_half(app, w, memory);
    w.sleep(w.timing.pass_interval);
    if (w.exiting()) return;
  }
}

void force_schedule_tick(AppHandle& app, std::shared_ptr<const SchedulerWorld> world) {
  if (!world->gate()) return;
  const SchedulerWorld& w = *world;
  if (!w.start_thread([&app, world] { run_force_tick(app, *world); }))
    w.log("[force-tick] Could not start the tick thread");
}

void force_schedule_tick(AppHandle& app) { force_schedule_tick(app, real_world()); }

void start_scheduler_thread(AppHandle& app) {
  auto world = real_world();
  if (!world->start_thread([&app, world] { run_scheduler(app, world); }))
    world->log("[scheduler-thread] Could not start the scheduler thread");
}

}  // namespace korv::scheduling
