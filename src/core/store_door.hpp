#pragma once
// What a call touches: the program's state in a short list of stores, and for
// each command the stores it reads and the stores it changes. The dispatcher
// orders calls by it (a call waits only for earlier calls it shares a store
// with, where one of the two changes it), so the names must be true: every
// read and change of a store passes its door (store_door::read/change), and
// with KORV_CHECK_STORE_DOORS set in the environment a body that passes a
// door its command does not name ends the process with a line naming both.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korv {

enum class Store : std::uint8_t {
  Config,         // config.json and what lives in it (settings, the AI's name, the PIN's hash)
  Businesses,     // businesses.json: the list and the active business
  BusinessFiles,  // each business's own files (profile, boards, website and brief texts)
  Secrets,        // the secret store's entries
  UserFiles,      // the user's files outside the data folder
  Chat,           // chat projects, sessions and their messages
  Skills,         // skills and their index
  Agents,         // agents and their runs
  Schedules,      // scheduled jobs and the heartbeat
  Voice,          // voice settings, models and the audio device
  ModelEngine,    // the local model engine and its models
  Team,           // the Team workspace
  Bridge,         // the mobile bridge and the tunnel
  Trading,        // wallets, limits and orders
  Records,        // business records kept by the Node program (accounting, contacts, tasks, posts)
  Terminal,       // terminal sessions
  Windows,        // the program's windows, child webviews and dialogs
  DataFolder,     // the rest of the data folder: logs, plugins, presets, caches
  Count
};

std::string_view store_name(Store s);

// A set of stores.
class StoreSet {
 public:
  constexpr StoreSet() = default;
  constexpr StoreSet(Store s) : bits_(std::uint64_t{1} << static_cast<unsigned>(s)) {}
  static constexpr StoreSet all() { return StoreSet((std::uint64_t{1} << static_cast<unsigned>(Store::Count)) - 1); }

  constexpr bool has(Store s) const { return (bits_ & StoreSet(s).bits_) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool meets(StoreSet o) const { return (bits_ & o.bits_) != 0; }
  constexpr StoreSet without(StoreSet o) const { return StoreSet(bits_ & ~o.bits_); }
  constexpr std::uint64_t bits() const { return bits_; }
  constexpr StoreSet operator|(StoreSet o) const { return StoreSet(bits_ | o.bits_); }
  constexpr StoreSet& operator|=(StoreSet o) {
    bits_ |= o.bits_;
    return *this;
  }
  constexpr bool operator==(const StoreSet&) const = default;
  // "config, chat" ("nothing" when empty, "everything" for all()).
  std::string names() const;

 private:
  constexpr explicit StoreSet(std::uint64_t bits) : bits_(bits) {}
  std::uint64_t bits_ = 0;
};

constexpr StoreSet operator|(Store a, Store b) { return StoreSet(a) | StoreSet(b); }
constexpr StoreSet operator|(Store a, StoreSet b) { return StoreSet(a) | b; }

// What one command reads and changes. A command that names nothing touches
// everything: it waits for every earlier call and every later one waits for it.
struct Touches {
  StoreSet reads = StoreSet::all();
  StoreSet changes = StoreSet::all();
  bool named = false;
  // Of `reads`, what the call reads only to start (a child's environment and
  // arguments): once its body says it has taken its inputs
  // (store_door::inputs_taken), these no longer hold later calls back.
  StoreSet start_reads{};

  constexpr bool operator==(const Touches&) const = default;

  // What the call still touches once its inputs are taken.
  constexpr Touches running() const { return Touches{reads.without(start_reads), changes, named}; }

  // Whether a call of `later` sent after a call of this must wait for it.
  constexpr bool holds_back(const Touches& later) const {
    return changes.meets(later.reads | later.changes) || reads.meets(later.changes);
  }
};

namespace store_door {

// The doors: every read and change of a store calls one of these first.
void read(Store s);
void change(Store s);

// Called by a body once it has read what it reads only to start
// (Touches::start_reads): from then on the calls that wait for it only for
// those reads may start. Only the first call counts; does nothing outside a
// call. Afterwards the doors judge a read of a store named only to start as
// a read the registration does not name: a body that reads it again (a
// second child's environment, a look at the settings after the reply) names
// it with reads().
void inputs_taken();

// Set by the dispatcher around a body: the command whose touches the doors
// judge, and what to tell when the body has taken its inputs.
class CallScope {
 public:
  CallScope(std::string_view command, const Touches& touches, std::function<void()> on_inputs_taken = {});
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  std::string_view command;
  const Touches& touches;
  std::atomic<bool> inputs_taken{false};
  std::function<void()> on_inputs_taken;
  // Long work (Command::long_work): once its inputs are taken it holds
  // nothing, and each change it still makes is a ShortChange, ordered by
  // `short_change` (the dispatcher's) against the calls in flight then.
  bool long_work = false;
  std::function<std::shared_ptr<void>(StoreSet changes)> short_change;

 private:
  CallScope* previous_;
};

// The call whose body runs on this thread, or null. A body that hands part
// of its work to another thread and waits for it carries its call there with
// ActingFor, so the doors judge that work and inputs_taken reaches the call.
CallScope* current_call();
class ActingFor {
 public:
  explicit ActingFor(CallScope* call);
  ~ActingFor();
  ActingFor(const ActingFor&) = delete;
  ActingFor& operator=(const ActingFor&) = delete;

 private:
  CallScope* previous_;
};

// Around a change that long work makes once it has taken its inputs (a
// sign-in's key, a download's model list): it waits, as a call sent now
// would, for the calls running that share those stores, and the calls sent
// while it lives wait for it. Outside long work it only marks the change.
class ShortChange {
 public:
  explicit ShortChange(StoreSet changes);
  ~ShortChange();
  ShortChange(const ShortChange&) = delete;
  ShortChange& operator=(const ShortChange&) = delete;

 private:
  std::shared_ptr<void> held_;
  StoreSet previous_;
};

// Around a helper that starts a child of its own inside a body (a key
// derived for the child the body will start): that child's start is not the
// body's, so inputs_taken does nothing while one lives on this thread.
class Nested {
 public:
  Nested();
  ~Nested();
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;
};

// A write that only renews what readers already see (an access token of the
// same grant, committed only when nothing changed the entry meanwhile) is a
// read in the order's sense: while one lives, this thread's changes of those
// stores are judged as reads.
class Renewal {
 public:
  explicit Renewal(StoreSet s);
  ~Renewal();
  Renewal(const Renewal&) = delete;
  Renewal& operator=(const Renewal&) = delete;

 private:
  StoreSet previous_;
};

// Whether the doors judge (KORV_CHECK_STORE_DOORS present in the environment,
// read once; tests may turn it on for their own process).
bool checking();
void set_checking_for_tests(bool on);

}  // namespace store_door
}  // namespace korv
