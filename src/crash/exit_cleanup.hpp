#pragma once
// Stopping every child of the system on every road out of the application.
//
// Subsystems that own children which must not outlive the program add a stop
// hook for their step when they register their commands:
//
//   exit_cleanup::add_stop_hook(exit_cleanup::StopStep::Bridge, &bridge::stop_for_exit);
//
// A hook takes its child out of its slot before stopping it (so a second pass
// finds the slot empty), ignores every failure and returns nothing. Hooks run
// on the thread that stops the application, after APP_EXITING is set, so a
// child that registers later is refused by the exit gate.
#include <functional>
#include <memory>

namespace korv::exit_cleanup {

enum class StopStep {
  Terminal,      // the terminal panel's shell and every job of its process group
  Tunnel,        // the tunnel child and its public URL
  NodeChildren,  // idle Node workers, then every tracked Node process
  Agent,         // the running agent child (kill -9 of its pid)
  Bridge,        // the bridge server child
};

// Hooks of one step run in the order they were added.
void add_stop_hook(StopStep step, std::function<void()> hook);

enum class StopSequence {
  ExitEvent,     // the exit run event: agent before bridge
  CloseMain,     // close request of window "main": bridge before agent
  ExitCleanup,   // stop_app_children_for_exit: bridge before agent
};

// Sets APP_EXITING and runs the hooks of every step in the sequence's order.
void run_stop_sequence(StopSequence sequence);

// Stops every child process of the system; never fails.
void stop_app_children_for_exit();

// The exit clean-up resource: holds a one-shot callback that runs exactly once,
// when the last reference to the resource goes.
class ExitCleanup {
 public:
  explicit ExitCleanup(std::function<void()> callback) : callback_(std::move(callback)) {}
  ~ExitCleanup();
  ExitCleanup(const ExitCleanup&) = delete;
  ExitCleanup& operator=(const ExitCleanup&) = delete;
  static constexpr const char* name() { return "korvane::exit_cleanup::ExitCleanup"; }

 private:
  std::function<void()> callback_;
};

// The callback the setup callback gives the resource: logs
// "updater-resource-cleanup", then stop_app_children_for_exit().
std::shared_ptr<ExitCleanup> make_app_exit_cleanup();

}  // namespace korv::exit_cleanup
