#pragma once
// The IPC command dispatcher: exact-name look-up in the command table,
// arguments read by the table's readers, sync bodies on the calling (event
// loop) thread, async bodies and blocking sync bodies on the task pool (those of one lane one at a
// time, in arrival order); every handled call is answered exactly once. A name it does not know is not handled (returns false) and the
// webview layer rejects the call with "Command {} not found".
#include <functional>
#include <memory>
#include <string_view>

#include "app/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/task_pool.hpp"

namespace korv::app {

struct DispatcherOptions {
  // Answers `has_pin` inside the dispatcher when set; never fails.
  std::function<bool()> has_pin;
  // Where async bodies run (korv::task_pool() when null).
  TaskPool* pool = nullptr;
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

 private:
  void diagnostic(std::string_view what, std::string_view command) const;

  struct Lanes;
  const CommandTable& table_;
  AppHandle& app_;
  DispatcherOptions options_;
  std::shared_ptr<Lanes> lanes_;  // shared with the pool tasks that drain them
};

}  // namespace korv::app
