/*
 * Runs a method of the Node program and hands back its standard output. A call first has its
 * arguments prepared, then goes to an installed replacement, to a persistent worker when the
 * method has a slot, or else to a one-shot child. Both ways of spawning a child share one order:
 * spawn, track for the exit sweep, lend to the stop mechanism, collect, untrack, judge the output.
 * The prepared arguments own their spill files, so each caller holds them until the answer is
 * back. The replacement slot is shared by all threads and guarded by one mutex.
 */
#include "node/node_api.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "core/process/startup_process.hpp"
#include "core/utf8_text.hpp"
#include "core/call_stop.hpp"
#include "core/exit_gate.hpp"
#include "core/store_door.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "core/unicode_space.hpp"
#include "node/child_output.hpp"
#include "node/elapsed_ms.hpp"
#include "node/json_line_args.hpp"
#include "node/node_location.hpp"
#include "node/node_pids.hpp"
#include "node/node_trace.hpp"
#include "node/one_shot.hpp"
#include "node/rpc_worker.hpp"

namespace korv::node {
namespace {

using Clock = std::chrono::steady_clock;
namespace boundary = credentials::customer_account_boundary;

std::mutex& runner_mutex() {
  static std::mutex m;
  return m;
}
// Held on the heap and never freed, so no destructor takes it away while threads still run at
// program exit. Read or write it only under runner_mutex.
std::shared_ptr<const NodeRunner>& runner_slot() {
  static auto* slot = new std::shared_ptr<const NodeRunner>();
  return *slot;
}

// One-shot methods whose wait is bounded (read-only start-up calls).
bool bounded_wait(std::string_view method) {
  return method == "crm-businesses-list" || method == "agent-list" || method == "team-store-get" ||
         method == "settings-kv-get";
}
// In milliseconds. Loaded when a wait begins, so a change reaches later waits and not one already
// running.
std::atomic<std::chrono::milliseconds::rep> bounded_wait_ms{30'000};

// The text for an error message: exit code 1 gives "Some(1)", a status without an exit code gives
// "None".
std::string code_text(const process::ExitStatus& status) {
  return status.code ? fmt::format("Some({})", *status.code) : std::string("None");
}

bool starts_with_brace(std::string_view text) {
  auto trimmed = unicode::trim_unicode_space(text);
  return !trimmed.empty() && trimmed.front() == '{';
}

struct Waited {
  process::ExitStatus status;
  std::string out;
  std::string err;
};

// Brings the bounded and the unbounded wait to one shape, so the caller judges both alike. Only
// the methods named in bounded_wait can end on the time limit; the others wait as long as
// collect_and_wait does.
Result<Waited> wait_for_child(const std::shared_ptr<process::Child>& child, std::string_view method) {
  if (bounded_wait(method)) {
    auto finished = startup_process::wait(child, std::chrono::milliseconds(bounded_wait_ms.load()));
    if (!finished) return fail(finished.error().message);
    return Waited{finished->status, std::move(finished->out), std::move(finished->err)};
  }
  auto collected = collect_and_wait(child);
  if (!collected) return fail(std::move(collected.error()));
  return Waited{collected->status, std::move(collected->out), std::move(collected->err)};
}

Result<std::string> spawn_one_shot(const std::vector<std::string>& args) {
  // Only the method name reaches the trace lines; the arguments stay out of them.
  const std::string label = args.empty() ? "unknown" : args.front();
  auto location = resolve_node_and_api();
  if (!location) return fail(std::move(location.error()));
  auto env = env::one_shot_environment();
  if (!env) return fail(std::move(env.error()));

  process::SpawnOptions options;
  options.program = location->runtime;
  options.args.reserve(args.size() + 1);
  options.args.push_back(location->program);
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = env->to_process_env();
  options.stdin_mode = process::Stdio::Null;

  // Asked before the spawn, so a refusal starts nothing, and again after the wait, so a finished
  // child's output is withheld if the check fails by then.
  if (auto allowed = boundary::check(); !allowed) return fail(std::move(allowed.error()));
  auto child = process::spawn(options);
  if (!child) return fail("Failed to execute node: {}", child.error());
  // Its environment and arguments are the child's now.
  store_door::inputs_taken();
  // Shutdown began meanwhile: the sweep has passed, so end it here.
  if (!track_node_child(*child)) (void)(*child)->kill();
  // A reply let go at a quit ends here.
  call_stop::Lent lent(*child);

  const auto started = Clock::now();
  // Read once, so that a started line gets its finished line even if the variable changes in
  // between.
  const bool trace = backend_trace_enabled();
  const pid_t pid = (*child)->pid();
  if (trace) stderr_line("[backend-process] started command={} pid={}", label, pid);
  auto waited = wait_for_child(*child, label);
  if (trace)
    stderr_line("[backend-process] finished command={} pid={} elapsed_ms={} ok={}", label, pid, elapsed_ms(started),
                waited ? "true" : "false");
  // Comes before every return below, so neither a refusal nor a failed wait leaves the child
  // tracked.
  untrack_node_child(*child);

  if (auto allowed = boundary::check(); !allowed) return fail(std::move(allowed.error()));
  if (!waited) return fail("Failed while waiting for node: {}", waited.error());

  std::string out = utf8::utf8_lossy(waited->out);
  // A failing child may still have printed its JSON answer: exit code 1 with {"success":false}
  // returns that text for the caller to unwrap, while exit code 1 with plain text becomes the
  // error below.
  if (waited->status.success() || starts_with_brace(out)) return out;
  return fail("Node process failed with code {}:\nSTDOUT: {}\nSTDERR: {}", code_text(waited->status), out,
              utf8::utf8_lossy(waited->err));
}

}  // namespace

// Goes straight to a child, without looking at worker routes or the replacement. The prepared list
// stays alive here until the child has ended.
Result<std::string> run_one_shot(const std::vector<std::string>& args) {
  auto prepared = prepare_args(args);
  if (!prepared) return fail(std::move(prepared.error()));
  return spawn_one_shot(prepared->list());
}

bool backend_trace_enabled() {
  const char* value = std::getenv("KORV_BACKEND_TRACE");
  return value && std::string_view(value) == "1";
}

// Returns a shared copy, so the runner is called without the lock and stays alive even if its
// scope ends during the call.
std::shared_ptr<const NodeRunner> replaced_runner() {
  std::lock_guard lock(runner_mutex());
  return runner_slot();
}

// Scopes nest: each keeps the runner it displaced and puts it back, so they must end in the
// reverse order of their making.
ScopedNodeRunner::ScopedNodeRunner(NodeRunner runner) {
  auto replacement = std::make_shared<const NodeRunner>(std::move(runner));
  std::lock_guard lock(runner_mutex());
  previous_ = std::exchange(runner_slot(), std::move(replacement));
}

ScopedNodeRunner::~ScopedNodeRunner() {
  std::lock_guard lock(runner_mutex());
  runner_slot() = std::move(previous_);
}

// The slot is worked out before the arguments are moved away, and it decides both how they are
// prepared and who runs them; the two must agree, since a request line and a command line spill
// different texts.
Result<std::string> run_node_api(std::vector<std::string> args, const ArgRoads& roads) {
  if (APP_EXITING.load()) return fail("Application is shutting down");
  // The spill files live until the call has returned, on every road.
  const auto slot = route_for(args);
  auto prepared = slot ? prepare_json_line_args(std::move(args), roads) : prepare_args(std::move(args), roads);
  if (!prepared) return fail(std::move(prepared.error()));
  const auto& list = prepared->list();
  if (auto fake = replaced_runner()) {
    store_door::inputs_taken();  // a stand-in's start is its call
    return (*fake)(list);
  }
  if (slot) return run_node_api_rpc_with(*slot, list);
  return spawn_one_shot(list);
}

// Always a one-shot child, so the arguments follow the command-line rule even for a method that
// has a worker slot.
Result<std::string> run_node_api_without_provider_keys(std::vector<std::string> input, const ArgRoads& roads) {
  auto prepared = prepare_args(std::move(input), roads);
  if (!prepared) return fail("Failed to run node helper: {}", prepared.error());
  const auto& args = prepared->list();
  if (auto fake = replaced_runner()) return (*fake)(args);
  if (APP_EXITING.load()) return fail("Failed to run node helper: Application is shutting down");
  auto location = resolve_node_and_api();
  if (!location) return fail(std::move(location.error()));

  process::SpawnOptions options;
  options.program = location->runtime;
  options.args.reserve(args.size() + 2);
  // A V8 option limiting the old-generation heap to 256 MiB. It must stand before the script path,
  // because Node passes whatever follows the script on to the script.
  options.args.push_back("--max-old-space-size=256");
  options.args.push_back(location->program);
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.stdin_mode = process::Stdio::Null;

  auto child = process::spawn(options);
  if (!child) return fail("Failed to run node helper: {}", child.error());
  store_door::inputs_taken();
  // Tracked like every other Node child, so that it never outlives the program.
  if (!track_node_child(*child)) {
    (void)(*child)->kill();
    (void)(*child)->wait();
    // The child was killed and waited for first, so it leaves no zombie behind.
    return fail("Failed to run node helper: Application is shutting down");
  }
  call_stop::Lent lent(*child);
  auto collected = collect_and_wait(*child);
  untrack_node_child(*child);
  if (!collected) return fail("Failed to run node helper: {}", collected.error());

  const std::string decoded = utf8::utf8_lossy(collected->out);
  std::string out(unicode::trim_unicode_space(decoded));
  if (collected->status.success()) {
    // Judged after trimming: exit code 0 with a lone newline is a failure too.
    if (out.empty()) return fail("Node helper produced no output");
    return out;
  }
  // The text is already trimmed, so its first character is enough to recognise a JSON answer from
  // a failed child.
  if (!out.empty() && out.front() == '{') return out;
  const std::string err = utf8::utf8_lossy(collected->err);
  return fail("Node helper failed: {}", unicode::trim_unicode_space(err));
}

Status call_ok(std::vector<std::string> args, const ArgRoads& roads) {
  auto out = run_node_api(std::move(args), roads);
  if (!out) return fail(std::move(out.error()));
  return unwrap_ok(*out);
}

Result<Json> call_json(std::vector<std::string> args, std::string_view parse_context, const ArgRoads& roads) {
  auto out = run_node_api(std::move(args), roads);
  if (!out) return fail(std::move(out.error()));
  return unwrap_json(*out, parse_context);
}

// Needs APP_EXITING set beforehand, so that run_node_api starts nothing new. A child spawned just
// as the sweep passes is refused by track_node_child and killed by the call that spawned it.
void stop_node_api_children_for_exit() {
  discard_idle_workers_for_exit();
  kill_tracked_node_children();
}

namespace testing {
void set_bounded_wait(std::chrono::milliseconds limit) { bounded_wait_ms = limit.count(); }
}  // namespace testing

}  // namespace korv::node
