#include <memory>
#include <mutex>

#include "crash/exit_cleanup.hpp"
#include "dispatch/command_table.hpp"
#include "startup/startup_hooks.hpp"
#include "terminal/terminal.hpp"

namespace korv::terminal {

void register_commands(CommandTable& t) {
  // The four share the one shell and its input queue (TerminalState): each
  // changes the terminal, so they keep the order they were sent in. What the
  // shell does with its input runs after the call has answered, as it always
  // has, so the call names only the terminal.
  auto d = t.touching({}, Store::Terminal);
  t.sync_off_window("spawn_terminal", {}, &spawn_terminal);
  t.sync_off_window("kill_terminal", {}, &kill_terminal);
  t.sync_off_window("send_terminal_input", {"input"}, &send_terminal_input);
  t.sync_off_window("send_terminal_control", {"control"}, &send_terminal_control);

  static std::once_flag hooks;
  std::call_once(hooks, [] {
    // The exit sweep reaches the state the application manages.
    static std::mutex state_mutex;
    static std::weak_ptr<TerminalState> managed;
    startup_hooks::set_managed_state(startup_hooks::StateSlot::Terminal, [](ManagedStates& s) {
      auto state = std::make_shared<TerminalState>();
      {
        std::lock_guard lock(state_mutex);
        managed = state;
      }
      s.manage(std::move(state));
    });
    exit_cleanup::add_stop_hook(exit_cleanup::StopStep::Terminal, [] {
      std::shared_ptr<TerminalState> state;
      {
        std::lock_guard lock(state_mutex);
        state = managed.lock();
      }
      if (state) kill_for_exit(*state);
    });
  });
}

}  // namespace korv::terminal
