#include <memory>
#include <mutex>

#include "app/command_table.hpp"
#include "app/startup_hooks.hpp"
#include "heartbeat/heartbeat_store.hpp"

namespace korv::heartbeat {

void register_commands(CommandTable& t) {
  t.sync_off_window("heartbeat_init", {"workspaceDir"}, &heartbeat_init);
  t.sync_off_window("heartbeat_start", {}, &heartbeat_start);
  t.sync_off_window("heartbeat_stop", {}, &heartbeat_stop);
  t.sync_off_window("heartbeat_reload", {}, &heartbeat_reload);
  t.sync("heartbeat_status", {}, &heartbeat_status);
  // A cycle waits for the agent once per check: it runs off the event loop
  // and answers when the cycle is done.
  t.async("heartbeat_trigger", {}, &heartbeat_trigger);

  static std::once_flag state_hook;
  std::call_once(state_hook, [] {
    app::startup_hooks::set_managed_state(app::startup_hooks::StateSlot::Heartbeat,
                                          [](ManagedStates& s) { s.manage(std::make_shared<HeartbeatStore>()); });
  });
}

}  // namespace korv::heartbeat
