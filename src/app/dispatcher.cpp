#include "app/dispatcher.hpp"

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace korv::app {
namespace {

// A body that throws still answers its call, with the exception's text.
Result<std::string> run_guarded(const Command& command, const IpcCall& call, AppHandle& app) {
  try {
    CallArgs args(call, app);
    return command.run(args);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  } catch (...) {
    return fail("command {} failed", command.name);
  }
}

}  // namespace

// The queue of calls whose turn has not come, and the one sync call that
// holds the turn. Invariant: while anything waits, a sync call holds the
// turn (a call that finds the turn free and nothing waiting starts at once).
struct Dispatcher::Order : std::enable_shared_from_this<Order> {
  struct Entry {
    const Command* command = nullptr;
    std::shared_ptr<IpcCall> call;
    bool sync() const { return command->mode == CommandMode::Sync; }
  };

  Order(AppHandle& a, DispatcherOptions o) : app(a), options(std::move(o)), window_thread(std::this_thread::get_id()) {
    if (!options.pool) options.pool = &task_pool();
  }

  AppHandle& app;
  DispatcherOptions options;
  const std::thread::id window_thread;

  mutable std::mutex mutex;
  std::deque<Entry> waiting;
  const Command* holder = nullptr;  // the sync call holding the turn
  bool closed = false;

  bool on_window_thread() const {
    return options.on_window_thread ? options.on_window_thread() : std::this_thread::get_id() == window_thread;
  }

  // Whether a sync body may run on the thread asking.
  bool runs_here(const Entry& e) const {
    if (e.command->place == BodyPlace::OffWindow) return !on_window_thread();
    return !options.to_window_thread || on_window_thread();
  }

  static void answer(const Entry& e, AppHandle& app) { e.call->answer(run_guarded(*e.command, *e.call, app)); }

  void accept(Entry e) {
    {
      std::lock_guard lock(mutex);
      if (holder || !waiting.empty()) {
        waiting.push_back(std::move(e));
        return;
      }
      if (e.sync()) holder = e.command;
    }
    if (e.sync()) begin_sync(std::move(e));
    else start_async(std::move(e));
  }

  // A sync call whose turn has come: run here when its place allows, else
  // hand it to its place.
  void begin_sync(Entry e) {
    if (runs_here(e)) return run_in_turn(std::move(e));
    const bool off_window = e.command->place == BodyPlace::OffWindow;
    auto run = [self = shared_from_this(), e = std::move(e)]() mutable { self->run_in_turn(std::move(e)); };
    if (off_window) options.pool->post(std::move(run));
    else options.to_window_thread(std::move(run));
  }

  // Runs sync calls in turn on this thread, for as long as the next one's
  // place is this thread (a loop, so a long queue costs no stack).
  void run_in_turn(Entry e) {
    for (std::optional<Entry> next = std::move(e); next;) {
      answer(*next, app);
      next = pass_turn();
    }
  }

  // The turn passes on: the async calls waiting before the next sync call
  // start, and the next sync call takes the turn. Returns it when it runs on
  // this thread; else it has been handed to its place.
  std::optional<Entry> pass_turn() {
    for (;;) {
      Entry e;
      {
        std::lock_guard lock(mutex);
        holder = nullptr;
        if (waiting.empty()) return std::nullopt;
        e = std::move(waiting.front());
        waiting.pop_front();
        if (e.sync()) holder = e.command;
      }
      if (!e.sync()) {
        start_async(std::move(e));
        continue;
      }
      if (runs_here(e)) return e;
      begin_sync(std::move(e));
      return std::nullopt;
    }
  }

  void start_async(Entry e) {
    options.pool->post([self = shared_from_this(), e = std::move(e)] { answer(e, self->app); });
  }
};

Dispatcher::Dispatcher(const CommandTable& table, AppHandle& app, DispatcherOptions options)
    : table_(table), order_(std::make_shared<Order>(app, std::move(options))) {}

bool Dispatcher::dispatch(IpcCall&& call) {
  const Command* command = table_.find(call.command);
  if (!command) return false;
  bool closed = false;
  {
    std::lock_guard lock(order_->mutex);
    closed = order_->closed;
  }
  if (closed) {
    call.answer(fail(QUITTING, command->name));
    return true;
  }
  Order::Entry e{command, std::make_shared<IpcCall>(std::move(call))};
  if (command->mode == CommandMode::Sync && !command->skips_order_because.empty()) {
    // Beside whatever runs, with no turn to take.
    if (command->place == BodyPlace::Window) Order::answer(e, order_->app);
    else order_->options.pool->post([order = order_, e] { Order::answer(e, order->app); });
    return true;
  }
  order_->accept(std::move(e));
  return true;
}

void Dispatcher::stop_accepting() {
  std::lock_guard lock(order_->mutex);
  order_->closed = true;
}

bool Dispatcher::settled() const {
  std::lock_guard lock(order_->mutex);
  return !order_->holder && order_->waiting.empty();
}

std::vector<std::string> Dispatcher::unanswered() const {
  std::lock_guard lock(order_->mutex);
  std::vector<std::string> names;
  if (order_->holder) names.push_back(order_->holder->name);
  for (const auto& e : order_->waiting)
    if (e.sync()) names.push_back(e.command->name);
  return names;
}

bool Dispatcher::invoke(IpcCall&& call) {
  // Present counts, even with an empty value.
  if (!std::getenv("KORV_STARTUP_DIAGNOSTICS")) return dispatch(std::move(call));
  std::string name = call.command;  // the call moves into the dispatcher
  diagnostic("begin", name);
  bool handled = dispatch(std::move(call));
  diagnostic("returned", name);
  return handled;
}

void Dispatcher::diagnostic(std::string_view what, std::string_view command) const {
  std::string line = fmt::format("[native-dispatch] {} {}", what, command);
  if (order_->options.diagnostics_sink) {
    order_->options.diagnostics_sink(line);
    return;
  }
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace korv::app
