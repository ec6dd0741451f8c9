#include "app/dispatcher.hpp"

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "core/call_stop.hpp"

namespace korv::app {
namespace {

// A body that throws still answers its call, with the exception's text.
Result<Reply> run_guarded(const Command& command, const IpcCall& call, AppHandle& app, call_stop::Stopper* stopper) {
  store_door::CallScope scope(command.name, command.touches);
  call_stop::Scope stoppable(stopper);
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

// The calls not yet answered, in the order sent. A sync call stays until it
// has answered, an async call until it has started. A waiting call starts
// once no call before it holds it back (Touches::holds_back): a running sync
// call, or a waiting call of either mode, since a later call never overtakes
// an earlier one it shares with.
struct Dispatcher::Order : std::enable_shared_from_this<Order> {
  struct Entry {
    const Command* command = nullptr;
    std::shared_ptr<IpcCall> call;
    bool running = false;
    bool began = false;  // its body has been entered
    // Once the road out has begun, a running call whose answer no page will
    // read holds back only what it changes (a reply's child still writes the
    // session), and the quit no longer waits for it.
    bool released = false;
    // A call the road out may let go of: what it started ends then.
    std::shared_ptr<call_stop::Stopper> stopper;
    bool sync() const { return command->mode == CommandMode::Sync; }
    bool holds() const { return !released; }
    Touches holding() const { return released ? Touches{{}, command->touches.changes, true} : command->touches; }
  };
  using Entries = std::list<Entry>;

  Order(AppHandle& a, DispatcherOptions o) : app(a), options(std::move(o)), window_thread(std::this_thread::get_id()) {
    if (!options.pool) options.pool = &task_pool();
  }

  AppHandle& app;
  DispatcherOptions options;
  const std::thread::id window_thread;

  mutable std::mutex mutex;
  Entries pending;
  bool closed = false;
  // The road out's bound has passed: nothing waiting starts any more.
  bool abandoned = false;
  // Async changes whose bodies run, until they answer.
  std::list<const Command*> async_changes_running;
  // Quick bodies whose turn has come, run in order on the window's thread.
  std::deque<Entries::iterator> window_ready;
  bool window_loop_running = false;
  bool window_loop_posted = false;

  bool on_window_thread() const {
    return options.on_window_thread ? options.on_window_thread() : std::this_thread::get_id() == window_thread;
  }

  // What the entries before `end` hold back, as one Touches: a later call
  // waits when this holds it back.
  struct Held {
    Touches t{{}, {}, true};
    void add(const Touches& more) {
      t.reads |= more.reads;
      t.changes |= more.changes;
    }
    bool everything() const { return t.reads == StoreSet::all() && t.changes == StoreSet::all(); }
  };

  // What start_ready chose to start off the window's thread, to be posted
  // outside the lock.
  struct Starts {
    std::vector<Entry> async;
    std::vector<Entries::iterator> pool;
  };

  // Under the lock: starts every waiting entry that nothing before it holds
  // back. Quick ones join window_ready.
  Starts start_ready() {
    Starts starts;
    if (abandoned) return starts;
    Held held;
    for (auto it = pending.begin(); it != pending.end() && !held.everything();) {
      Entry& e = *it;
      if (e.running) {
        held.add(e.holding());
        ++it;
        continue;
      }
      if (held.t.holds_back(e.command->touches)) {
        held.add(e.command->touches);
        ++it;
        continue;
      }
      if (!e.sync()) {
        starts.async.push_back(std::move(e));
        it = pending.erase(it);
        continue;
      }
      e.running = true;
      held.add(e.command->touches);
      if (e.command->place == BodyPlace::OffWindow) starts.pool.push_back(it);
      else window_ready.push_back(it);
      ++it;
    }
    return starts;
  }

  // Starts what start_ready chose, outside the lock.
  void post_starts(Starts& starts) {
    for (auto& e : starts.async) start_async(std::move(e));
    for (auto it : starts.pool) options.pool->post([self = shared_from_this(), it] { self->run_sync(it); });
  }
  void launch(Starts& starts) {
    post_starts(starts);
    run_or_post_window_loop();
  }
  // An async change leaves the list as it starts; the road out still waits
  // for its answer.
  void start_async(Entry e) {
    std::optional<std::list<const Command*>::iterator> tracked;
    if (!e.command->quit_drops()) {
      std::lock_guard lock(mutex);
      tracked = async_changes_running.insert(async_changes_running.end(), e.command);
    }
    options.pool->post([self = shared_from_this(), e = std::move(e), tracked] {
      answer(e, self->app);
      if (!tracked) return;
      std::lock_guard lock(self->mutex);
      self->async_changes_running.erase(*tracked);
    });
  }

  void settle_and_launch(std::unique_lock<std::mutex>& lock) {
    Starts starts = start_ready();
    lock.unlock();
    launch(starts);
  }

  static void answer(const Entry& e, AppHandle& app) {
    IpcCall& call = *e.call;
    auto reply = run_guarded(*e.command, call, app, e.stopper.get());
    if (reply && reply->is_string && call.answer_string) return call.answer_string(std::move(reply->text));
    call.answer(json_of(std::move(reply)));
  }

  // A running sync entry: its body, its answer, then what its end lets start.
  // The entry stays in the list while its body runs, so iterators stay valid.
  void run_sync(Entries::iterator it) {
    {
      std::lock_guard lock(mutex);
      if (abandoned) return;
      it->began = true;
    }
    answer(*it, app);
    std::unique_lock lock(mutex);
    pending.erase(it);
    settle_and_launch(lock);
  }

  // The quick bodies in window_ready run on the window's thread, one after
  // another in a loop (a long chain costs no stack). Without a way to reach
  // the window's thread (headless tests) they run on the thread that finds them.
  void run_or_post_window_loop() {
    const bool here = !options.to_window_thread || on_window_thread();
    {
      std::lock_guard lock(mutex);
      if (window_ready.empty() || window_loop_running) return;
      if (!here) {
        if (window_loop_posted) return;
        window_loop_posted = true;
      } else {
        window_loop_running = true;
      }
    }
    if (!here) {
      options.to_window_thread([self = shared_from_this()] {
        {
          std::lock_guard lock(self->mutex);
          self->window_loop_posted = false;
        }
        self->run_or_post_window_loop();
      });
      return;
    }
    window_loop();
  }

  void window_loop() {
    for (;;) {
      Entries::iterator it;
      {
        std::lock_guard lock(mutex);
        if (window_ready.empty()) {
          window_loop_running = false;
          return;
        }
        it = window_ready.front();
        window_ready.pop_front();
        it->began = true;
      }
      answer(*it, app);
      Starts starts;
      {
        std::lock_guard lock(mutex);
        pending.erase(it);
        starts = start_ready();
      }
      post_starts(starts);
    }
  }

  void accept(Entry e) {
    std::unique_lock lock(mutex);
    if (abandoned) {
      lock.unlock();
      return e.call->answer(fail(QUITTING, e.command->name));
    }
    // Held back by anything already in the list? (Everything in it came earlier.)
    Held held;
    for (const auto& p : pending) {
      held.add(p.holding());
      if (held.t.holds_back(e.command->touches)) {
        pending.push_back(std::move(e));
        return;
      }
    }
    if (!e.sync()) {
      lock.unlock();
      start_async(std::move(e));
      return;
    }
    e.running = true;
    const bool off_window = e.command->place == BodyPlace::OffWindow;
    auto it = pending.insert(pending.end(), std::move(e));
    if (off_window) {
      lock.unlock();
      options.pool->post([self = shared_from_this(), it] { self->run_sync(it); });
      return;
    }
    window_ready.push_back(it);
    lock.unlock();
    run_or_post_window_loop();
  }

  // The road out: what only waits for an answer no page will read stops
  // holding the others back; those still waiting are answered at once.
  // A released body's children end at once, so that what queues behind
  // what it still changes runs now.
  void close() {
    std::vector<std::shared_ptr<IpcCall>> dropped;
    std::vector<std::shared_ptr<call_stop::Stopper>> stopped;
    std::unique_lock lock(mutex);
    closed = true;
    for (auto it = pending.begin(); it != pending.end();) {
      if (!it->command->quit_drops()) {
        ++it;
      } else if (it->running) {
        it->released = true;
        if (it->stopper) stopped.push_back(it->stopper);
        ++it;
      } else {
        dropped.push_back(it->call);
        it = pending.erase(it);
      }
    }
    Starts starts = start_ready();
    lock.unlock();
    for (auto& stopper : stopped) stopper->stop();
    for (auto& call : dropped) call->answer(fail(QUITTING, call->command));
    launch(starts);
  }

  // What the road out still waits for: a call that changes something (a
  // sync call before the road out, when reads count too), not let go.
  static bool waited_for(const Entry& e) { return e.holds() && (e.sync() || !e.command->quit_drops()); }

  // The bound has passed: what waits never starts, and a change that was
  // never run keeps what it was given.
  std::vector<std::string> abandon() {
    std::vector<std::string> names;
    std::vector<std::pair<const Command*, std::shared_ptr<IpcCall>>> unrun;
    {
      std::lock_guard lock(mutex);
      abandoned = true;
      closed = true;
      for (const Command* c : async_changes_running) names.push_back(c->name);
      // Quick bodies whose turn came but that have not begun never begin,
      // nor do those posted to the pool (run_sync looks first).
      window_ready.clear();
      for (auto& e : pending) {
        if (!waited_for(e)) continue;
        names.push_back(e.command->name);
        if (!e.began && e.command->keep_if_unrun) unrun.emplace_back(e.command, e.call);
      }
    }
    for (auto& [command, call] : unrun) {
      try {
        CallArgs args(*call, app);
        command->keep_if_unrun(args);
      } catch (...) {
      }
    }
    return names;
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
  // A call the page sent before the road out began is still taken, unless
  // it only waits for an answer.
  if (closed && (!call.sent_before_quit || command->quit_drops())) {
    call.answer(fail(QUITTING, command->name));
    return true;
  }
  Order::Entry entry{command, std::make_shared<IpcCall>(std::move(call))};
  // Only a body that may wait (a child, the network) has anything to end.
  if (command->quit_drops() && command->mode == CommandMode::Sync && command->place == BodyPlace::OffWindow)
    entry.stopper = std::make_shared<call_stop::Stopper>();
  order_->accept(std::move(entry));
  return true;
}

void Dispatcher::stop_accepting() { order_->close(); }

std::vector<std::string> Dispatcher::abandon() { return order_->abandon(); }

bool Dispatcher::settled() const {
  std::lock_guard lock(order_->mutex);
  if (!order_->async_changes_running.empty()) return false;
  for (const auto& e : order_->pending)
    if (Order::waited_for(e)) return false;
  return true;
}

std::vector<std::string> Dispatcher::unanswered() const {
  std::lock_guard lock(order_->mutex);
  std::vector<std::string> names;
  for (const Command* c : order_->async_changes_running) names.push_back(c->name);
  for (const auto& e : order_->pending)
    if (Order::waited_for(e)) names.push_back(e.command->name);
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
