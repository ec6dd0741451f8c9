#include <mutex>

#include "core/json_from_value.hpp"
#include "dispatch/command_table.hpp"
#include "node/node_touches.hpp"
#include "scheduling/calendar.hpp"
#include "scheduling/scheduled_jobs.hpp"
#include "scheduling/scheduler_thread.hpp"
#include "startup/startup_hooks.hpp"

namespace korv::scheduling {

void register_commands(CommandTable& t) {
  // Runs the jobs that are due, whatever they do: anything but what only our
  // own bodies write. Its children start one after another, each reading
  // its environment, so the environment is read for the whole run.
  node::open_ended_in_turn(
      t.sync_off_window("force_schedule_tick", {}, [](AppHandle& app) { force_schedule_tick(app); }));
  {
    // The jobs are kept by the Node program; a child reads its environment
    // only to start.
    auto kept = node::kept_by_node(t, Store::Schedules, Store::Schedules);
    t.async("get_scheduled_jobs", {}, &get_scheduled_jobs).changes({});
    t.async("create_scheduled_job", {"request"},
            [](json::FromValue<CreateJobRequest> r) { return create_scheduled_job(std::move(r.value)); });
    t.async("delete_scheduled_job", {"jobId"}, &delete_scheduled_job);
    t.async("toggle_scheduled_job", {"jobId", "enabled"}, &toggle_scheduled_job);
  }
  // "calendar-entries.json" of the data folder, which the scheduler reads.
  t.async("sync_calendar_entries", {"entries"}, &sync_calendar_entries).changes(Store::Schedules);

  static std::once_flag start_hook;
  std::call_once(start_hook, [] {
    startup_hooks::set_scheduler_start([](AppHandle& app) { start_scheduler_thread(app); });
  });
}

}  // namespace korv::scheduling
