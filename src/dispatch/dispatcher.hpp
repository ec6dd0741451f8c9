#pragma once
// The IPC command dispatcher: exact-name look-up in the command table,
// arguments read by the table's readers, every handled call answered exactly
// once. A name it does not know is not handled (returns false) and the
// webview layer rejects the call with "Command {} not found".
//
// The order by what a call touches: each command names the stores it reads
// and changes (Command::touches), and a call starts once every call sent
// before it that changes what it reads or changes, or reads what it changes,
// has answered, sync or async alike. Two reads of one store run side by side;
// a command that names nothing touches everything and keeps the one order of
// old. So a read sent right after a change sees it, and a save sent after a
// business switch lands in the business switched to. What a call reads only
// to start (Touches::start_reads) holds later calls back until its body says
// it has taken its inputs (store_door::inputs_taken), and a call that waits
// holds none of it: it takes those reads as it starts. Long work
// (Command::long_work) holds nothing once its inputs are taken, nor while it
// waits, but the order of the calls of its target (Command::turn_group); what
// it changes afterwards is a store_door::ShortChange, ordered as a call sent
// then. A file command's user
// files are ordered by the places its arguments name (Command::places,
// dispatch/call_places.hpp) against the other calls with places. The table says
// where a body runs (BodyPlace): a quick one on the window's thread, at once
// when nothing before it shares what it touches; one that may wait, and
// every async one, on the task pool.
//
// The road out: stop_accepting() refuses later calls (but those the page had
// sent before, IpcCall::sent_before_quit) and lets go of long work and of the
// calls that only wait for an answer no page will read (Command::quit_drops: those still
// waiting are answered at once, those started with their body not yet
// entered when their turn comes, and neither runs; those running hold back
// only what they change, and the Node children they started end at once,
// call_stop.hpp), so the writes queued behind them run; settled() tells
// when every other accepted call that changes something, sync or async, has
// answered, and unanswered() names those still waiting or running. Once the
// road out's bound has passed, abandon() names them too, and from then on
// none of them starts: a change that never ran keeps what it was given where
// it can (Command::keep_if_unrun), so the line that names them stays true.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/task_pool.hpp"
#include "dispatch/command_table.hpp"

namespace korv::dispatch {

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
  // What still runs then ends without touching the table, which may go next.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True when the call was handled (answered, or its answer is pending).
  bool dispatch(IpcCall&& call);

  // The invoke handler: dispatch() inside the diagnostics wrapper, which
  // writes "[native-dispatch] begin {}" and "[native-dispatch] returned {}"
  // around it whenever KORV_STARTUP_DIAGNOSTICS is present in the environment.
  bool invoke(IpcCall&& call);

  // From now on every call is answered QUITTING, but one sent before; what
  // was accepted goes on.
  void stop_accepting();
  // No call accepted is waiting or running, but those let go at the road
  // out (an async read has nothing to wait for).
  bool settled() const;
  // The calls settled() waits for, in their order.
  std::vector<std::string> unanswered() const;
  // The road out is over: unanswered() as it stands now, none of which
  // starts from here on, and every later call refused.
  std::vector<std::string> abandon();

  struct Order;

 private:
  void diagnostic(std::string_view what, std::string_view command) const;

  const CommandTable& table_;
  std::shared_ptr<Order> order_;  // shared with the bodies still running
};

}  // namespace korv::dispatch
