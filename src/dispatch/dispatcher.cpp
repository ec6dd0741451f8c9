#include "dispatch/dispatcher.hpp"

#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "core/call_sent.hpp"
#include "core/call_stop.hpp"
#include "dispatch/call_places.hpp"

namespace korv::dispatch {
namespace {

// A body that throws still answers its call, with the exception's text.
Result<Reply> run_guarded(const Command& command, const Touches& touches, const IpcCall& call, AppHandle& app,
                          std::function<void()> on_inputs_taken,
                          std::function<std::shared_ptr<void>(StoreSet)> short_change, call_stop::Stopper* stopper) {
  store_door::CallScope scope(command.name, touches, std::move(on_inputs_taken));
  scope.long_work = command.long_work;
  scope.short_change = std::move(short_change);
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

// The target of a call in a turn group: the group, its command's target keys
// and their values.
std::optional<std::string> target_of(const Command& command, const IpcCall& call, AppHandle& app) {
  if (!command.turn_group) return std::nullopt;
  CallArgs args(call, app);
  std::string target = *command.turn_group + '\n';
  for (const auto& key : command.target_keys) {
    auto raw = args.raw(key);
    target += key;
    target += '=';
    if (raw && *raw) target += **raw;
    target += '\n';
  }
  return target;
}

}  // namespace

// The calls not yet answered, in the order sent; a call of either mode stays
// until it has answered. A waiting call starts once no call before it holds
// it back (Touches::holds_back, user files compared by place where both
// calls have places): a running call, by what it still touches (its start
// reads end when its body has taken its inputs; long work holds nothing
// then), or a waiting call, by all it touches but what it reads only to
// start, since a later call never overtakes an earlier one it shares with.
// Those start reads are taken as it starts: it starts only once no running
// call, sent before or after it, changes them. Long work holds nothing while
// it waits (it is taken as sent when it starts) but the order of two long
// calls of one target. A short change of long work joins the list as a call
// sent then, which waits only for the running calls it shares with.
struct Dispatcher::Order : std::enable_shared_from_this<Order> {
  using Places = std::vector<std::string>;
  struct ShortHold;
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
    // Long work's target (Command::target_keys), while it is one.
    std::optional<std::string> target;
    // A short change of long work: the body waits on it, and nothing runs.
    std::shared_ptr<ShortHold> short_hold;
    std::shared_ptr<const Command> own_command;  // a short change's
    bool holds() const { return !released; }
    bool sync() const { return command->mode == CommandMode::Sync; }
    bool long_work() const { return command->long_work; }
    // What the entry holds back of the calls after it.
    Touches holding() const {
      if (released) return long_work() ? Touches{{}, {}, true} : Touches{{}, touches.changes, true};
      if (!running || !inputs_taken) return touches;
      return long_work() ? Touches{{}, {}, true} : touches.running();
    }
    bool runs_on_window() const { return sync() && command->place == BodyPlace::Window; }
    // What it holds back now: a waiting entry all it touches but what it
    // reads only to start, and long work nothing.
    Touches contribution() const {
      if (running) return holding();
      return long_work() ? Touches{{}, {}, true} : touches.running();
    }
    // Whether, while it waits, it holds back less than it touches.
    bool floats() const { return long_work() || !touches.start_reads.empty(); }
  };
  struct ShortHold {
    std::condition_variable granted_changed;
    bool granted = false;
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
    int short_holds_waiting = 0;
    std::map<std::string, int, std::less<>> targets;  // of long work not let go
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
    if (!e.running && e.short_hold) counts.short_holds_waiting += sign;
    if (e.target && !e.released && (counts.targets[*e.target] += sign) == 0) counts.targets.erase(*e.target);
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
    if (e.target && counts.targets.contains(*e.target)) return true;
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
    std::vector<const std::string*> targets;              // of long work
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
    void add(const Entry& e) {
      add(e.contribution(), e.places.get());
      if (e.target && !e.released) targets.push_back(&*e.target);
    }
    bool holds_back(const Entry& later) const {
      if (later.target)
        for (const std::string* t : targets)
          if (*t == *later.target) return true;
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
    Held held, held_by_running;  // the second for short changes
    for (auto it = pending.begin(); it != pending.end() && (!held.everything() || counts.short_holds_waiting); ++it) {
      Entry& e = *it;
      if (!e.running) {
        const bool free = e.short_hold ? !held_by_running.holds_back(e)
                                       : !held.holds_back(e) && !(e.floats() && later_running_holds_back(it));
        if (free) changing(e, [&](Entry&) { start(it, starts); });
      }
      held.add(e);
      if (e.running) held_by_running.add(e);
    }
    return starts;
  }

  // Whether a call that runs after the entry holds back what the entry
  // touches but held back from none while it waited.
  bool later_running_holds_back(Entries::iterator it) const {
    Held later;
    for (auto next = std::next(it); next != pending.end(); ++next)
      if (next->running) later.add(*next);
    return later.holds_back(*it);
  }

  void start(Entries::iterator it, Starts& starts) {
    it->running = true;
    if (it->short_hold) {
      it->short_hold->granted = true;
      it->short_hold->granted_changed.notify_all();
    } else if (it->runs_on_window()) {
      window_ready.push_back(it);
    } else {
      starts.pool.push_back(it);
    }
  }

  // A short change of long work: it waits as a call sent now would for the
  // running calls it shares with, and holds the later calls until the
  // returned hold ends. Once the road out's bound has passed nothing is
  // ordered any more, and the change goes on at once.
  std::shared_ptr<void> hold_short_change(const Command& command, StoreSet changes) {
    auto own = std::make_shared<Command>();
    own->name = command.name;
    own->mode = CommandMode::Sync;
    own->place = BodyPlace::OffWindow;
    own->touches = Touches{changes, changes, true};
    Entry e{own.get()};
    e.own_command = own;
    e.touches = own->touches;
    e.short_hold = std::make_shared<ShortHold>();
    auto hold = e.short_hold;
    std::unique_lock lock(mutex);
    if (abandoned) return nullptr;
    auto it = pending.insert(pending.end(), std::move(e));
    count(*it, +1);
    Starts starts = start_ready();
    lock.unlock();
    launch(starts);
    lock.lock();
    hold->granted_changed.wait(lock, [&] { return hold->granted || abandoned; });
    lock.unlock();
    return std::shared_ptr<void>(nullptr, [self = shared_from_this(), it](void*) {
      std::unique_lock lock(self->mutex);
      self->finished(it);
      self->settle_and_launch(lock);
    });
  }

  // Starts what start_ready chose, outside the lock.
  void post_starts(Starts& starts) {
    for (auto it : starts.pool) options.pool->post([self = shared_from_this(), it] { self->run(it); });
  }
  void launch(Starts& starts) {
    post_starts(starts);
    run_or_post_window_loop();
  }

  // Under the lock: the entry's body has ended. Once abandoned its command
  // may be gone with the table (detach), so only the list is touched.
  void finished(Entries::iterator it) {
    if (!abandoned) count(*it, -1);
    pending.erase(it);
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
    if (!e.touches.start_reads.empty() || e.long_work()) on_taken = [this, it] { taken(it); };
    std::function<std::shared_ptr<void>(StoreSet)> short_change;
    if (e.long_work())
      short_change = [this, command = e.command](StoreSet changes) { return hold_short_change(*command, changes); };
    auto reply = run_guarded(*e.command, e.touches, call, app, std::move(on_taken), std::move(short_change),
                             e.stopper.get());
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
    if (abandoned) return;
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
    finished(it);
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
        finished(it);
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

  // The dispatcher is gone, and the command table may go with it: nothing
  // waiting starts, and a body still running touches no command when it ends.
  void detach() {
    std::lock_guard lock(mutex);
    abandoned = true;
    closed = true;
    window_ready.clear();
    for (auto& e : pending)
      if (e.short_hold) e.short_hold->granted_changed.notify_all();
  }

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
        if (e.short_hold) e.short_hold->granted_changed.notify_all();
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
  entry.target = target_of(*command, *entry.call, order_->app);
  // Only a body that may wait (a child, the network) has anything to end.
  if (command->quit_drops() && !entry.runs_on_window()) entry.stopper = std::make_shared<call_stop::Stopper>();
  order_->accept(std::move(entry));
  return true;
}

void Dispatcher::stop_accepting() { order_->close(); }

std::vector<std::string> Dispatcher::abandon() { return order_->abandon(); }

Dispatcher::~Dispatcher() { order_->detach(); }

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
