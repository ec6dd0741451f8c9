#pragma once
// What start-up and setup need of later subsystems. A subsystem sets its hook
// when it registers its commands; a hook that nobody set is a subsystem that
// is not built, and start-up simply does not start it.
//
//   startup_hooks::set_managed_state(startup_hooks::StateSlot::Voice,
//       [](ManagedStates& s) { s.manage(std::make_shared<VoiceState>()); });
//   startup_hooks::set_scheduler_start(&scheduling::start_scheduler_thread);
#include <functional>

#include "core/app_handle.hpp"
#include "core/result.hpp"

namespace korv::startup_hooks {

// The managed states, registered with the application in this order before
// it is built.
enum class StateSlot { Terminal, Voice, Heartbeat };
void set_managed_state(StateSlot slot, std::function<void(ManagedStates&)> register_state);

// Starts the scheduler thread and returns at once (setup, when local workers are allowed).
void set_scheduler_start(std::function<void(AppHandle&)> start);
// `bridge_start` without a port, called 1.5 s after setup on a thread of its own.
void set_bridge_start(std::function<Status()> start);
// Starts the tunnel watchdog thread and returns at once.
void set_tunnel_watchdog_start(std::function<void()> start);

struct Hooks {
  std::function<void(ManagedStates&)> states[3];
  std::function<void(AppHandle&)> scheduler_start;
  std::function<Status()> bridge_start;
  std::function<void()> tunnel_watchdog_start;
};
// A copy of what has been set so far.
Hooks current();

}  // namespace korv::startup_hooks
