#include "node/rpc_worker.hpp"

#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <string_view>

#include "core/call_stop.hpp"
#include "core/exit_gate.hpp"
#include "core/store_door.hpp"
#include "core/json.hpp"
#include "node/node_api.hpp"
#include "node/elapsed_ms.hpp"
#include "node/json_line_args.hpp"
#include "node/node_location.hpp"
#include "node/node_pids.hpp"
#include "node/node_trace.hpp"
#include "node/rpc_wait.hpp"

namespace korv::node {
namespace {

using Clock = std::chrono::steady_clock;

struct Worker {
  std::shared_ptr<process::Child> child;
  rpc_wait::Lines lines;
  std::uint64_t next_id = 1;
};

struct Slot {
  std::mutex mutex;
  std::optional<Worker> worker;
  // A worker has started and not been discarded (read without the lock).
  std::atomic<bool> started{false};
};

std::array<Slot, 4>& slots() {
  static auto* all = new std::array<Slot, 4>();
  return *all;
}
Slot& slot_of(WorkerSlot s) { return slots()[static_cast<std::size_t>(s)]; }

std::atomic<long long> general_limit_ms{20'000};

constexpr std::array<std::string_view, 21> kGeneralMethods = {
    "agent-list", "audit-read", "tasks-list", "schedule-list", "pf-goals-list", "team-store-get",
    "acc-pl-summary", "crm-deals-list", "settings-kv-get", "settings-kv-set", "pf-budgets-list",
    "acc-invoices-list", "acc-invoice-email", "crm-contacts-list", "pf-monthly-snapshot",
    "acc-customer-billing", "acc-invoice-checkout", "ensure-default-topics", "continuous-ops-snapshot",
    "growth-review-items-list", "continuous-ops-growth-evidence"};

constexpr std::string_view kClosing = "Application is closing for exit or update";

// Ends the worker held by a locked slot: killed, reaped, forgotten.
void discard(Slot& slot) {
  if (!slot.worker) return;
  Worker worker = std::move(*slot.worker);
  slot.worker.reset();
  slot.started = false;
  (void)worker.child->kill();
  (void)worker.child->wait();
  untrack_node_child(worker.child);
}

Status start_worker(Slot& slot) {
  discard(slot);
  if (APP_EXITING.load()) return fail(std::string(kClosing));
  auto location = resolve_node_and_api();
  if (!location) return fail(std::move(location.error()));
  auto env = env::worker_environment();
  if (!env) return fail(std::move(env.error()));

  process::SpawnOptions options;
  options.program = location->runtime;
  options.args = {location->program, "rpc-server"};
  options.env = env->to_process_env();
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Null;
  auto child = process::spawn(options);
  if (!child) return fail("Failed to start persistent Node API worker: {}", child.error());
  auto refuse = [&]() -> Status {
    (void)(*child)->kill();
    (void)(*child)->wait();
    return fail(std::string(kClosing));
  };
  if (APP_EXITING.load()) return refuse();
  if (!(*child)->has_stdin()) {
    (void)(*child)->kill();
    (void)(*child)->wait();
    return fail("Persistent Node API worker stdin was unavailable");
  }
  process::UniqueFd out = (*child)->take_stdout();
  if (!out) {
    (void)(*child)->kill();
    (void)(*child)->wait();
    return fail("Persistent Node API worker stdout was unavailable");
  }
  if (!track_node_child(*child)) return refuse();
  slot.worker.emplace(Worker{*child, rpc_wait::Lines(std::move(out)), 1});
  slot.started = true;
  return {};
}

std::string request_line(const std::vector<std::string>& args, std::uint64_t id) {
  std::string line = "{\"args\":";
  line += json::write(args);
  line += ",\"id\":";
  line += std::to_string(id);
  line += "}\n";
  return line;
}

bool id_matches(const Json& reply, std::uint64_t id) {
  if (!reply.is_object()) return false;
  auto it = reply.find("id");
  if (it == reply.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
  if (it->is_number_integer()) {
    auto value = it->get<std::int64_t>();
    return value >= 0 && static_cast<std::uint64_t>(value) == id;
  }
  return false;
}

}  // namespace

std::optional<WorkerSlot> route_for(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& method = args.front();
  for (auto name : kGeneralMethods) {
    if (method == name) return WorkerSlot::General;
  }
  if (method == "continuous-ops-worker-cycle") return WorkerSlot::ContinuousOps;
  if (method == "video-research" && args.size() > 1 &&
      (args[1] == "run-session" || args[1] == "scan-status" || args[1] == "run-adaptation-drafts"))
    return WorkerSlot::ContinuousOps;
  if (method == "schedule-tick") return WorkerSlot::Scheduler;
  if (method == "website-relay-sync-all") return WorkerSlot::WebsiteRelay;
  return std::nullopt;
}

Result<std::string> run_node_api_rpc_with(WorkerSlot which, const std::vector<std::string>& args) {
  const auto started = Clock::now();
  const bool interactive = which == WorkerSlot::General;
  rpc_wait::Deadline deadline;
  if (interactive) deadline = started + std::chrono::milliseconds(general_limit_ms.load());
  const std::string method = args.empty() ? std::string() : args.front();
  const bool trace = backend_trace_enabled();
  if (trace) stderr_line("[backend-rpc] waiting command={} interactive={}", method, interactive ? "true" : "false");

  Slot& slot = slot_of(which);
  // A call that will use a worker already running took its inputs when that
  // worker started: it holds nothing it reads only to start while it waits
  // for the slot.
  const bool taken_from_worker = slot.started.load();
  if (taken_from_worker) store_door::inputs_taken();
  auto lock = rpc_wait::lock_until(slot.mutex, deadline);
  if (!lock) {
    stderr_line("[backend-rpc] command={} {}", method, lock.error());
    return fail("{}: {}", method, lock.error());
  }

  bool need_start = !slot.worker;
  if (slot.worker) {
    auto exited = slot.worker->child->try_wait();
    if (!exited) {
      // A worker whose state cannot be told would fail every later call too.
      discard(slot);
      return fail(std::move(exited.error()));
    }
    need_start = exited->has_value();
  }

  std::uint64_t id = 0;
  for (bool resent = false;; resent = true) {
    if (need_start) {
      // The worker it waited for is gone: the new one's environment is the
      // worker's, built as it starts, and no longer this call's to start.
      std::optional<store_door::ActingFor> workers_own;
      if (taken_from_worker) workers_own.emplace(nullptr);
      if (auto started_ok = start_worker(slot); !started_ok) return fail(std::move(started_ok.error()));
    }
    Worker& worker = *slot.worker;
    id = worker.next_id;
    if (worker.next_id != std::numeric_limits<std::uint64_t>::max()) ++worker.next_id;
    const std::string request = request_line(args, id);
    if (deadline ? worker.child->write_stdin(request, *deadline) : worker.child->write_stdin(request)) break;
    if (deadline && Clock::now() >= *deadline) {
      // A worker that takes no more input would hold the slot for good.
      stderr_line("[backend-rpc] command={} request write {}", method, rpc_wait::kResponseTimedOut);
      discard(slot);
      return fail("{}: {}", method, rpc_wait::kResponseTimedOut);
    }
    // The worker stopped reading (it died during the call): one fresh worker.
    discard(slot);
    if (resent) return fail("Persistent Node API worker stopped while sending a request");
    need_start = true;
  }
  Worker& worker = *slot.worker;
  // The worker's environment was built when it started; the request is its now.
  store_door::inputs_taken();
  if (trace) stderr_line("[backend-rpc] sent command={} id={} pid={}", method, id, worker.child->pid());

  auto line = [&] {
    call_stop::Lent lent(worker.child);  // a reply let go at a quit ends the worker
    return worker.lines.response(deadline);
  }();
  if (!line) {
    stderr_line("[backend-rpc] command={} {}", method, line.error());
    discard(slot);
    return fail("{}: {}", method, line.error());
  }
  if (trace) stderr_line("[backend-rpc] complete command={} elapsed_ms={}", method, elapsed_ms(started));

  auto reply = json::parse(*line);
  if (!reply) return fail("Persistent Node API worker returned invalid JSON: {}", reply.error());
  if (!id_matches(*reply, id)) {
    discard(slot);
    return fail("Persistent Node API worker response id did not match request");
  }
  auto result = reply->find("result");
  return json::dump(result == reply->end() ? Json() : *result);
}

Result<std::string> run_scheduler_rpc(const std::vector<std::string>& args) {
  auto prepared = prepare_json_line_args(args);
  if (!prepared) return fail(std::move(prepared.error()));
  if (auto fake = replaced_runner()) return (*fake)(prepared->list());
  return run_node_api_rpc_with(WorkerSlot::Scheduler, prepared->list());
}

Result<std::string> run_website_relay_rpc(const std::vector<std::string>& args) {
  auto prepared = prepare_json_line_args(args);
  if (!prepared) return fail(std::move(prepared.error()));
  if (auto fake = replaced_runner()) return (*fake)(prepared->list());
  return run_node_api_rpc_with(WorkerSlot::WebsiteRelay, prepared->list());
}

void discard_idle_workers_for_exit() {
  for (auto& slot : slots()) {
    std::unique_lock lock(slot.mutex, std::try_to_lock);
    // A busy slot keeps its worker; the pid sweep ends it.
    if (lock.owns_lock()) discard(slot);
  }
}

pid_t worker_pid(WorkerSlot which) {
  Slot& slot = slot_of(which);
  std::lock_guard lock(slot.mutex);
  return slot.worker ? slot.worker->child->pid() : 0;
}

namespace testing {

void set_general_deadline(std::chrono::milliseconds limit) { general_limit_ms.store(limit.count()); }

void discard_all_workers() {
  for (auto& slot : slots()) {
    std::lock_guard lock(slot.mutex);
    discard(slot);
  }
}

}  // namespace testing
}  // namespace korv::node
