#include "startup/startup_hooks.hpp"

#include <mutex>

namespace korv::startup_hooks {
namespace {
std::mutex mutex;
Hooks hooks;
}  // namespace

void set_managed_state(StateSlot slot, std::function<void(ManagedStates&)> register_state) {
  std::lock_guard lock(mutex);
  hooks.states[static_cast<int>(slot)] = std::move(register_state);
}

void set_scheduler_start(std::function<void(AppHandle&)> start) {
  std::lock_guard lock(mutex);
  hooks.scheduler_start = std::move(start);
}

void set_bridge_start(std::function<Status()> start) {
  std::lock_guard lock(mutex);
  hooks.bridge_start = std::move(start);
}

void set_tunnel_watchdog_start(std::function<void()> start) {
  std::lock_guard lock(mutex);
  hooks.tunnel_watchdog_start = std::move(start);
}

Hooks current() {
  std::lock_guard lock(mutex);
  return hooks;
}

}  // namespace korv::startup_hooks
