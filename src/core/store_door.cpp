/*
 * Checks at run time that a command touches only the stores it registered. A CallScope puts itself
 * in a thread-local pointer while a body runs; read and change hand the store to judge, which
 * compares it with that scope's touches and aborts on a mismatch. The other guards alter
 * thread-local state that judge or inputs_taken consults. They restore the earlier state on
 * destruction, so they must end in reverse order on the thread that made them.
 */
#include "core/store_door.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

namespace korv {
namespace {

// Indexed by the value of Store, so the order must match the enum; a forgotten entry would still
// compile and leave an empty name at the end.
constexpr std::array<std::string_view, static_cast<std::size_t>(Store::Count)> kNames = {
    "config",   "businesses", "business files", "secrets", "user files", "chat",    "skills",
    "agents",   "schedules",  "voice",          "model engine", "team",  "bridge",  "trading",
    "records",  "terminal",   "windows",        "data folder",
};

thread_local store_door::CallScope* current = nullptr;
thread_local StoreSet renewing;
thread_local StoreSet short_changing;
thread_local int nested_helpers = 0;

std::atomic<int> checking_state{-1};  // -1: not read yet

void judge(Store s, bool changes) {
  const store_door::CallScope* c = current;
  if (!c || !c->touches.named || !store_door::checking()) return;
  // A renewed store then passes if it is named under either reads or changes.
  if (changes && renewing.has(s)) changes = false;
  const bool taken = c->inputs_taken.load(std::memory_order_relaxed);
  // With reads {config, chat} and start_reads {config}, a read of config passes before the inputs
  // are taken and fails after, unless config is also among the changes.
  const Touches t = taken ? c->touches.running() : c->touches;
  const bool named = changes ? t.changes.has(s) : (t.reads | t.changes).has(s);
  // Being named is not enough for long work at this stage: a ShortChange on this thread must cover
  // the store.
  const bool unordered = named && changes && taken && c->long_work && !short_changing.has(s);
  if (named && !unordered) return;
  const std::string line =
      unordered ? fmt::format("[store door] {} changes {} after it said it had taken its inputs, outside a short "
                              "change, which long work needs for it (store_door::ShortChange)\n",
                              c->command, store_name(s))
      : taken && !changes && c->touches.start_reads.has(s)
          ? fmt::format("[store door] {} reads {} after it said it had taken its inputs, which its registration "
                        "names only to start (it reads {} to start)\n",
                        c->command, store_name(s), c->touches.start_reads.names())
          : fmt::format("[store door] {} {} {}, which its registration does not name (it reads {}; it changes {})\n",
                        c->command, changes ? "changes" : "reads", store_name(s), c->touches.reads.names(),
                        c->touches.changes.names());
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace

std::string_view store_name(Store s) { return kNames[static_cast<std::size_t>(s)]; }

std::string StoreSet::names() const {
  if (empty()) return "nothing";
  if (*this == all()) return "everything";
  std::string out;
  for (unsigned i = 0; i < static_cast<unsigned>(Store::Count); ++i) {
    if (!has(static_cast<Store>(i))) continue;
    if (!out.empty()) out += ", ";
    out += kNames[i];
  }
  return out;
}

namespace store_door {

void read(Store s) { judge(s, false); }
void change(Store s) { judge(s, true); }

void inputs_taken() {
  CallScope* c = current;
  // The nested test comes first so that a helper's start does not use up the flag; the exchange
  // lets one caller through when several threads act for the same call.
  if (!c || nested_helpers > 0 || c->inputs_taken.exchange(true)) return;
  if (c->on_inputs_taken) c->on_inputs_taken();
}

// The name and the touches are kept by reference, so both must outlive the scope.
CallScope::CallScope(std::string_view name, const Touches& t, std::function<void()> on_taken)
    : command(name), touches(t), on_inputs_taken(std::move(on_taken)), previous_(current) {
  current = this;
}

CallScope::~CallScope() { current = previous_; }

CallScope* current_call() { return current; }

ActingFor::ActingFor(CallScope* call) : previous_(current) { current = call; }
ActingFor::~ActingFor() { current = previous_; }

ShortChange::ShortChange(StoreSet changes) : previous_(short_changing) {
  CallScope* c = current;
  // The hold is obtained before the stores are marked, and the destructor unmarks them before
  // letting it go, so the mark never outlasts the hold.
  if (c && c->long_work && c->short_change && c->inputs_taken.load()) held_ = c->short_change(changes);
  short_changing |= changes;
}
ShortChange::~ShortChange() {
  short_changing = previous_;
  held_.reset();
}

Nested::Nested() { ++nested_helpers; }
Nested::~Nested() { --nested_helpers; }

Renewal::Renewal(StoreSet s) : previous_(renewing) { renewing |= s; }
Renewal::~Renewal() { renewing = previous_; }

bool checking() {
  int state = checking_state.load(std::memory_order_relaxed);
  if (state < 0) {
    state = std::getenv("KORV_CHECK_STORE_DOORS") ? 1 : 0;
    checking_state.store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

void set_checking_for_tests(bool on) { checking_state.store(on ? 1 : 0); }

}  // namespace store_door
}  // namespace korv
