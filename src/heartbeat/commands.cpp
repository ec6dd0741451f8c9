#include <memory>
#include <mutex>

#include "dispatch/command_table.hpp"
#include "heartbeat/heartbeat_store.hpp"
#include "node/node_touches.hpp"
#include "startup/startup_hooks.hpp"

namespace korv::heartbeat {

void register_commands(CommandTable& t) {
  // The heartbeat's state, read from "HEARTBEAT.md" of the workspace; its
  // active hours are config.json's.
  t.sync_off_window("heartbeat_init", {"workspaceDir"}, &heartbeat_init)
      .reads(Store::UserFiles)
      .changes(Store::Schedules);
  t.sync_off_window("heartbeat_start", {}, &heartbeat_start)
      .reads(Store::UserFiles | Store::Config)
      .changes(Store::Schedules);
  t.sync_off_window("heartbeat_stop", {}, &heartbeat_stop).changes(Store::Schedules);
  t.sync_off_window("heartbeat_reload", {}, &heartbeat_reload).reads(Store::UserFiles).changes(Store::Schedules);
  t.sync("heartbeat_status", {}, &heartbeat_status).reads(Store::Schedules | Store::Config);
  // A cycle waits for the agent once per check: it runs off the event loop
  // and answers when the cycle is done. The agent may change anything but
  // what only our own bodies write; a child per check reads its environment,
  // so the environment is read for the whole cycle.
  node::open_ended_in_turn(t.async("heartbeat_trigger", {}, &heartbeat_trigger));

  static std::once_flag state_hook;
  std::call_once(state_hook, [] {
    startup_hooks::set_managed_state(startup_hooks::StateSlot::Heartbeat,
                                          [](ManagedStates& s) { s.manage(std::make_shared<HeartbeatStore>()); });
  });
}

}  // namespace korv::heartbeat
