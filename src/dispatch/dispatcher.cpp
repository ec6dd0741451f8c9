#include "dispatch/dispatcher.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "core/call_sent.hpp"
#include "core/call_stop.hpp"
#include "dispatch/call_places.hpp"

namespace korv::dispatch {
namespace {

// A body that throws still answers its call, with the exception's text.
Result<Reply> run_guarded(const Command& command, const Touches& touches, const IpcCall& call, AppHandle& app,
                          std::function<void()> on_inputs_taken, call_stop::Stopper* stopper) {
  store_door::CallScope scope(command.name, touches, std::move(on_inputs_taken));
  call_stop::Scope stoppable(stopper);
  call_sent::Scope sent(call.sent_ns);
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

// The calls not yet answered, in the order sent; a call of either mode stays
// until it has answered. A waiting call starts once no call before it holds
// it back (Touches::holds_back, user files compared by place where both
// calls have places): a running call, by what it still touches (its start
// reads end when its body has taken its inputs), or a waiting call, by all
// it touches, since a later call never overtakes an earlier one it shares with.
struct Dispatcher::Order : std::enable_shared_from_this<Order> {
  using Places = std::vector<std::string>;
  struct Entry {
    const Command* command = nullptr;
    std::shared_ptr<IpcCall> call;
    // The command's, with the data-folder stores its places reach.
    Touches touches;
    std::shared_ptr<const Places> places;  // null: its user files are ordered by store
    bool running = false;
    bool inputs_taken = false;
    bool began = false;  // its body has been entered
    // Once the road out has begun, a running call whose answer no page will
    // read holds back only what it changes (a reply's child still writes the
    // session), and the quit no longer waits for it.
    bool released = false;
    // A call the road out may let go of: what it started ends then.
    std::shared_ptr<call_stop::Stopper> stopper;
    bool holds() const { return !released; }
    bool sync() const { return command->mode == CommandMode::Sync; }
    // What the entry holds back of the calls after it.
    Touches holding() const {
      if (released) return Touches{{}, touches.changes, true};
      return running && inputs_taken ? touches.running() : touches;
    }
    bool runs_on_window() const { return sync() && command->place == BodyPlace::Window; }
    // What it holds back now: a waiting entry all it touches.
    Touches contribution() const { return running ? holding() : touches; }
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
  // What every entry in `pending` holds back, counted by store, so that a
  // call that arrives is judged without a scan of the list (it may hold
  // thousands); and how many wait, so that an end that lets nothing start
  // costs no scan either.
  struct Counts {
    static constexpr unsigned kStores = static_cast<unsigned>(Store::Count);
    std::array<int, kStores> reads{}, changes{};  // by entries without places, and the rest of those with
    int placed_reads = 0, placed_changes = 0;     // the user-file halves of the entries with places
    int waiting = 0;
  } counts;

  static void each_store(StoreSet set, auto&& f) {
    for (std::uint64_t bits = set.bits(); bits; bits &= bits - 1) f(static_cast<unsigned>(__builtin_ctzll(bits)));
  }
  void count(const Entry& e, int sign) {
    const Touches c = e.contribution();
    const auto files = static_cast<unsigned>(Store::UserFiles);
    each_store(c.reads, [&](unsigned s) { (e.places && s == files ? counts.placed_reads : counts.reads[s]) += sign; });
    each_store(c.changes,
               [&](unsigned s) { (e.places && s == files ? counts.placed_changes : counts.changes[s]) += sign; });
    if (!e.running) counts.waiting += sign;
  }
  // Changes what the entry holds back, and its count with it.
  template <class F>
  void changing(Entry& e, F&& f) {
    count(e, -1);
    f(e);
    count(e, +1);
  }

  // Whether anything in the list holds back a call that arrives now.
  bool list_holds_back(const Entry& e) const {
    const Touches& l = e.touches;
    bool held = false;
    each_store(l.changes, [&](unsigned s) { held = held || counts.reads[s] || counts.changes[s]; });
    each_store(l.reads, [&](unsigned s) { held = held || counts.changes[s]; });
    if (held || !(l.reads | l.changes).has(Store::UserFiles)) return held;
    if (!counts.placed_reads && !counts.placed_changes) return false;
    const bool changes_files = l.changes.has(Store::UserFiles);
    if (!e.places) return counts.placed_changes || changes_files;
    // Places against places: only here does the list need a look.
    Held placed;
    for (const auto& p : pending)
      if (p.places) placed.add(p);
    return placed.holds_back(e);
  }
  bool closed = false;
  // The road out's bound has passed: nothing waiting starts any more.
  bool abandoned = false;
  // Quick bodies whose turn has come, run in order on the window's thread.
  std::deque<Entries::iterator> window_ready;
  bool window_loop_running = false;
  bool window_loop_posted = false;

  bool on_window_thread() const {
    return options.on_window_thread ? options.on_window_thread() : std::this_thread::get_id() == window_thread;
  }

  // What the entries before a point hold back, summed up: by store, and the
  // user-file halves of those with places by place.
  struct Held {
    Touches t{{}, {}, true};
    Touches placed_files{{}, {}, true};  // the user-file halves of the calls with places
    std::vector<std::pair<const Places*, bool>> placed;  // places, and whether they change them
    void add(const Touches& more, const Places* places) {
      if (!places) {
        t.reads |= more.reads;
        t.changes |= more.changes;
        return;
      }
      t.reads |= more.reads.without(Store::UserFiles);
      t.changes |= more.changes.without(Store::UserFiles);
      const bool reads = more.reads.has(Store::UserFiles), changes = more.changes.has(Store::UserFiles);
      if (!reads && !changes) return;
      if (reads) placed_files.reads |= Store::UserFiles;
      if (changes) placed_files.changes |= Store::UserFiles;
      placed.emplace_back(places, changes);
    }
    void add(const Entry& e) { add(e.contribution(), e.places.get()); }
    bool holds_back(const Entry& later) const {
      const Touches& l = later.touches;
      if (t.holds_back(l)) return true;
      if (placed.empty() || !(l.reads | l.changes).has(Store::UserFiles)) return false;
      if (!later.places) return placed_files.holds_back(l);
      const bool later_changes = l.changes.has(Store::UserFiles);
      for (const auto& [places, changes] : placed)
        if ((changes || later_changes) && places_meet(*places, *later.places)) return true;
      return false;
    }
    bool everything() const { return t.reads == StoreSet::all() && t.changes == StoreSet::all(); }
  };

  // What start_ready chose to start off the window's thread, to be posted
  // outside the lock.
  struct Starts {
    std::vector<Entries::iterator> pool;
  };

  // Under the lock: starts every waiting entry that nothing before it holds
  // back. Quick ones join window_ready.
  Starts start_ready() {
    Starts starts;
    if (!counts.waiting || abandoned) return starts;
    Held held;
    for (auto it = pending.begin(); it != pending.end() && !held.everything(); ++it) {
      Entry& e = *it;
      if (!e.running && !held.holds_back(e)) changing(e, [&](Entry&) { start(it, starts); });
      held.add(e);
    }
    return starts;
  }

  void start(Entries::iterator it, Starts& starts) {
    it->running = true;
    if (it->runs_on_window()) window_ready.push_back(it);
    else starts.pool.push_back(it);
  }

  // Starts what start_ready chose, outside the lock.
  void post_starts(Starts& starts) {
    for (auto it : starts.pool) options.pool->post([self = shared_from_this(), it] { self->run(it); });
  }
  void launch(Starts& starts) {
    post_starts(starts);
    run_or_post_window_loop();
  }

  void settle_and_launch(std::unique_lock<std::mutex>& lock) {
    Starts starts = start_ready();
    lock.unlock();
    launch(starts);
  }

  // The entry's body and its answer. The entry stays in the list while its
  // body runs, so iterators stay valid.
  void answer(Entries::iterator it, bool let_go) {
    const Entry& e = *it;
    IpcCall& call = *e.call;
    if (let_go) return call.answer(fail(QUITTING, e.command->name));
    // Without start reads, what the entry holds stays the same once its inputs are taken.
    std::function<void()> on_taken;
    if (!e.touches.start_reads.empty()) on_taken = [this, it] { taken(it); };
    auto reply = run_guarded(*e.command, e.touches, call, app, std::move(on_taken), e.stopper.get());
    if (reply && reply->is_string && call.answer_string) return call.answer_string(std::move(reply->text));
    call.answer(json_of(std::move(reply)));
  }

  // Under the lock, as a started entry's body is about to be entered:
  // whether the road out let it go first, so that it never begins (nothing
  // waits for its answer, and what it would start only holds the quit up).
  static bool begin(Entry& e) {
    if (e.released) return true;
    e.began = true;
    return false;
  }

  // The body has taken what it reads only to start: what waited only for
  // those reads may start.
  void taken(Entries::iterator it) {
    std::unique_lock lock(mutex);
    changing(*it, [](Entry& e) { e.inputs_taken = true; });
    settle_and_launch(lock);
  }

  // A running entry off the window's thread: its body, its answer, then what
  // its end lets start.
  void run(Entries::iterator it) {
    bool let_go;
    {
      std::lock_guard lock(mutex);
      if (abandoned) return;
      let_go = begin(*it);
    }
    answer(it, let_go);
    std::unique_lock lock(mutex);
    count(*it, -1);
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
      bool let_go;
      {
        std::lock_guard lock(mutex);
        if (window_ready.empty()) {
          window_loop_running = false;
          return;
        }
        it = window_ready.front();
        window_ready.pop_front();
        let_go = begin(*it);
      }
      answer(it, let_go);
      Starts starts;
      {
        std::lock_guard lock(mutex);
        count(*it, -1);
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
    const bool waits = list_holds_back(e);
    auto it = pending.insert(pending.end(), std::move(e));
    if (waits) {
      count(*it, +1);
      return;
    }
    Starts starts;
    start(it, starts);
    count(*it, +1);
    lock.unlock();
    launch(starts);
  }

  // The road out: what only waits for an answer no page will read stops
  // holding the others back; those still waiting are answered at once, and
  // those started whose body has not been entered are when their turn
  // comes (begin). A released body's children end at once, so that what
  // queues behind what it still changes runs now.
  void close() {
    std::vector<std::shared_ptr<IpcCall>> dropped;
    std::vector<std::shared_ptr<call_stop::Stopper>> stopped;
    std::unique_lock lock(mutex);
    closed = true;
    for (auto it = pending.begin(); it != pending.end();) {
      if (!it->command->quit_drops()) {
        ++it;
      } else if (it->running) {
        changing(*it, [](Entry& e) { e.released = true; });
        if (it->stopper) stopped.push_back(it->stopper);
        ++it;
      } else {
        dropped.push_back(it->call);
        count(*it, -1);
        it = pending.erase(it);
      }
    }
    Starts starts = start_ready();
    lock.unlock();
    for (auto& call : dropped) call->answer(fail(QUITTING, call->command));
    for (auto& stopper : stopped) stopper->stop();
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
      // Quick bodies whose turn came but that have not begun never begin,
      // nor do those posted to the pool (run looks first).
      window_ready.clear();
      for (auto& e : pending) {
        if (!waited_for(e)) continue;
        names.push_back(e.command->name);
        if (!e.began && e.command->keep_if_unrun) unrun.emplace_back(e.command, e.call);
      }
    }
    for (auto& [command, call] : unrun) {
      try {
        call_sent::Scope sent(call->sent_ns);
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
  call.sent_ns = call_sent::wall_clock_ns();
  Order::Entry entry{command, std::make_shared<IpcCall>(std::move(call)), command->touches};
  if (auto places = call_places(*command, *entry.call, order_->app); places && places->paths.empty()) {
    // None of its optional places given: no user file.
    entry.touches.reads = entry.touches.reads.without(Store::UserFiles);
    entry.touches.changes = entry.touches.changes.without(Store::UserFiles);
  } else if (places) {
    // A place in the data folder is a place of its store too.
    if (command->touches.changes.has(Store::UserFiles)) entry.touches.changes |= places->owners;
    else entry.touches.reads |= places->owners;
    entry.places = std::make_shared<const Order::Places>(std::move(places->paths));
  }
  // Only a body that may wait (a child, the network) has anything to end.
  if (command->quit_drops() && !entry.runs_on_window()) entry.stopper = std::make_shared<call_stop::Stopper>();
  order_->accept(std::move(entry));
  return true;
}

void Dispatcher::stop_accepting() { order_->close(); }

std::vector<std::string> Dispatcher::abandon() { return order_->abandon(); }

bool Dispatcher::settled() const {
  std::lock_guard lock(order_->mutex);
  for (const auto& e : order_->pending)
    if (Order::waited_for(e)) return false;
  return true;
}

std::vector<std::string> Dispatcher::unanswered() const {
  std::lock_guard lock(order_->mutex);
  std::vector<std::string> names;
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

}  // namespace korv::dispatch
