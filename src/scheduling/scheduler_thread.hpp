#pragma once
// The scheduler thread: after its start delay, pass after pass while the
// runtime gate is open, it starts one job tick on a short-lived thread (never
// a second while one is in flight: `tick_in_flight`), runs the Auto Ops half
// of the pass on its own thread (auto_ops_pass.hpp) and sleeps. It looks at
// APP_EXITING only after its sleeps. Nothing here is kept across restarts.
//
// A tick asks the Node program ("schedule-tick") which jobs it fired and
// sends each one to the page as "scheduler-fired", unchanged and in order.
#include <atomic>
#include <memory>

#include "core/app_handle.hpp"
#include "scheduling/scheduler_world.hpp"

namespace korv::scheduling {

// Starts the scheduler thread (detached) with the real world; returns at once.
void start_scheduler_thread(AppHandle& app);

// The `force_schedule_tick` command: one extra tick on a thread of its own
// when the gate is open, outside the in-flight limit. Returns at once.
void force_schedule_tick(AppHandle& app);

// The bodies, over a given world.
void run_scheduler(AppHandle& app, std::shared_ptr<const SchedulerWorld> world);
// Claimed `in_flight` is released on every path.
void run_tick(AppHandle& app, const SchedulerWorld& world, std::atomic<bool>& in_flight);
void run_force_tick(AppHandle& app, const SchedulerWorld& world);
void force_schedule_tick(AppHandle& app, std::shared_ptr<const SchedulerWorld> world);

}  // namespace korv::scheduling
