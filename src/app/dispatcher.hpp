#pragma once
// The IPC command dispatcher: exact-name look-up in the command table,
// arguments read by the table's readers, every handled call answered exactly
// once. A name it does not know is not handled (returns false) and the
// webview layer rejects the call with "Command {} not found".
//
// One order for every sync call, wherever its body runs: a sync call starts
// only after every sync call sent before it has answered, and an async call
// starts only after the sync calls sent before it have answered (then runs
// beside the others). So a read sent right
// after a change sees it, and a save sent after a business switch lands in
// the business switched to. The table says only where a body runs
// (BodyPlace): a quick one on the window's thread, at once when nothing is
// queued; one that may wait on the task pool, while the later sync calls
// wait in the queue and the window's thread stays free. A command marked
// skips_order is answered at once, beside whatever runs.
//
// The road out: stop_accepting() refuses later calls, settled() tells when
// every accepted sync call has answered, unanswered() names those still
// waiting or running.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/task_pool.hpp"

namespace korv::app {

// The answer of a call that arrives once the road out has begun.
inline constexpr std::string_view QUITTING = "The program is quitting: {} was not run";

struct DispatcherOptions {
  // Where bodies that run off the window's thread go (korv::task_pool() when null).
  TaskPool* pool = nullptr;
  // Runs work on the window's thread at a later turn of its loop, from any
  // thread, and tells whether the caller is on that thread. Without them the
  // thread that makes the dispatcher counts as the window's, and a quick body
  // whose turn comes on another thread runs there (headless tests).
  std::function<void(std::function<void()>)> to_window_thread;
  std::function<bool()> on_window_thread;
  // Where the diagnostics lines go (standard error when empty).
  std::function<void(std::string_view line)> diagnostics_sink;
};

class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, AppHandle& app, DispatcherOptions options = {});

  // True when the call was handled (answered, or its answer is pending).
  bool dispatch(IpcCall&& call);

  // The invoke handler: dispatch() inside the diagnostics wrapper, which
  // writes "[native-dispatch] begin {}" and "[native-dispatch] returned {}"
  // around it whenever KORV_STARTUP_DIAGNOSTICS is present in the environment.
  bool invoke(IpcCall&& call);

  // From now on every call is answered QUITTING; what was accepted goes on.
  void stop_accepting();
  // No sync call accepted is waiting or running (async calls queued behind
  // them have started).
  bool settled() const;
  // The sync calls accepted and not yet answered, in their order.
  std::vector<std::string> unanswered() const;

  struct Order;

 private:
  void diagnostic(std::string_view what, std::string_view command) const;

  const CommandTable& table_;
  std::shared_ptr<Order> order_;  // shared with the bodies still running
};

}  // namespace korv::app
