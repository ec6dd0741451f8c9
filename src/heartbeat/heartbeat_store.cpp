#include "heartbeat/heartbeat_store.hpp"

#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "core/caller_path.hpp"
#include "core/store_door.hpp"
#include "core/utf8_text.hpp"
#include "data/data_folder.hpp"
#include "heartbeat/heartbeat_cycle.hpp"
#include "node/node_api.hpp"
#include "scheduling/scheduler_world.hpp"

namespace korv::heartbeat {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStorePoisoned = "Heartbeat lock poisoned";

// Reads the file outside the lock and stores what it gave.
Status load_into(HeartbeatStore& store, const std::string& workspace) {
  auto loaded = load_heartbeat_config(workspace);
  if (!loaded) return fail(std::move(loaded.error()));
  auto inner = store.lock();
  if (!inner) return fail(std::move(inner.error()));
  (*inner)->config = std::move(loaded->config);
  (*inner)->checks = std::move(loaded->checks);
  return {};
}

// The workspace, the home folder when none was given: never the working
// folder, which may be a folder others share and fill with a checklist of
// their own for the owner's agent.
Status fill_workspace(HeartbeatInner& inner) {
  if (inner.workspace) return {};
  auto home = data::home_folder();
  if (!home || !home->is_absolute()) return fail("Heartbeat workspace not initialized and no home folder to use");
  inner.workspace = utf8::utf8_lossy(home->native());
  return {};
}

// Pauses of `interval` minutes; a zero interval would spin, so it rests a minute.
std::uint64_t pause_steps(std::uint64_t interval) {
  if (interval == 0) return 60;
  if (interval > std::numeric_limits<std::uint64_t>::max() / 60) return std::numeric_limits<std::uint64_t>::max();
  return interval * 60;
}

}  // namespace

std::shared_ptr<const HeartbeatWorld> real_heartbeat_world() {
  static const auto world = [] {
    auto w = std::make_shared<HeartbeatWorld>();
    w->node = [](std::vector<std::string> args) { return node::run_node_api(std::move(args)); };
    w->utc_ms = &scheduling::utc_now_ms;
    w->local_now = [] { return local_now(); };
    w->sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    w->start_thread = &scheduling::start_detached;
    w->relay_alert = [](std::string title, std::string body) { relay_alert_to_bridge(std::move(title), std::move(body)); };
    w->log = &scheduling::log_line;
    w->within_active_hours = [](const std::optional<ActiveHours>& hours, const LocalTime& now) {
      return is_within_active_hours(hours, now);
    };
    return std::shared_ptr<const HeartbeatWorld>(std::move(w));
  }();
  return world;
}

// ---- the store -------------------------------------------------------------

HeartbeatStore::Guard::Guard(std::unique_lock<std::mutex> lock, HeartbeatInner* inner, std::atomic<bool>* poisoned)
    : lock_(std::move(lock)), inner_(inner), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}

HeartbeatStore::Guard::Guard(Guard&& other) noexcept
    : lock_(std::move(other.lock_)), inner_(other.inner_), poisoned_(other.poisoned_), exceptions_(other.exceptions_) {}

HeartbeatStore::Guard::~Guard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) poisoned_->store(true);
}

HeartbeatStore::HeartbeatStore(std::shared_ptr<const HeartbeatWorld> world) : shared_(std::make_shared<Shared>()) {
  shared_->world = std::move(world);
}

Result<HeartbeatStore::Guard> HeartbeatStore::lock() const {
  store_door::read(Store::Schedules);
  std::unique_lock lock(shared_->mutex);
  if (shared_->poisoned.load()) return fail(std::string(kStorePoisoned));
  return Guard(std::move(lock), &shared_->inner, &shared_->poisoned);
}

// ---- commands --------------------------------------------------------------

Result<std::string> heartbeat_init(std::string workspace_dir, HeartbeatStore& store) {
  // A folder text that names nothing keeps the workspace that was set.
  if (!paths::usable(workspace_dir)) return fail("Failed to read HEARTBEAT.md: {}", paths::kHoldsNul);
  auto inner = store.lock();
  if (!inner) return fail(std::move(inner.error()));
  (*inner)->workspace = workspace_dir;
  auto loaded = load_heartbeat_config(workspace_dir);
  if (!loaded) return fail(std::move(loaded.error()));
  (*inner)->config = std::move(loaded->config);
  (*inner)->checks = std::move(loaded->checks);
  return std::string("Heartbeat initialized");
}

Result<std::string> heartbeat_start(AppHandle& app, HeartbeatStore& store) {
  std::string workspace;
  {
    auto inner = store.lock();
    if (!inner) return fail(std::move(inner.error()));
    if ((*inner)->running) return fail("Heartbeat already running");
    if (auto filled = fill_workspace(**inner); !filled) return fail(std::move(filled.error()));
    workspace = *(*inner)->workspace;
  }
  if (auto loaded = load_into(store, workspace); !loaded) return fail(std::move(loaded.error()));

  auto inner = store.lock();
  if (!inner) return fail(std::move(inner.error()));
  if (!(*inner)->config.enabled) return fail("Heartbeat is disabled in config");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (!store.world().start_thread([&app, store, stop] { run_heartbeat_thread(app, store, stop); }))
    return fail("Failed to start the heartbeat thread");
  (*inner)->stop_sender = std::move(stop);
  (*inner)->running = true;
  return std::string("Heartbeat started");
}

Result<std::string> heartbeat_stop(HeartbeatStore& store) {
  auto inner = store.lock();
  if (!inner) return fail(std::move(inner.error()));
  if (auto stop = std::exchange((*inner)->stop_sender, nullptr)) stop->store(true);
  (*inner)->running = false;
  return std::string("Heartbeat stopped");
}

Result<std::string> heartbeat_reload(HeartbeatStore& store) {
  std::string workspace;
  {
    auto inner = store.lock();
    if (!inner) return fail(std::move(inner.error()));
    if (!(*inner)->workspace) return fail("Heartbeat workspace not initialized");
    workspace = *(*inner)->workspace;
  }
  if (auto loaded = load_into(store, workspace); !loaded) return fail(std::move(loaded.error()));
  return std::string("Heartbeat reloaded");
}

Result<Json> heartbeat_status(HeartbeatStore& store) {
  auto inner = store.lock();
  if (!inner) return fail(std::move(inner.error()));
  const HeartbeatInner& s = **inner;
  const HeartbeatWorld& world = store.world();
  return Json{{"checksCount", s.checks.size()},
              {"enabled", s.config.enabled},
              {"interval", s.config.interval},
              {"lastExecution", s.last_execution ? Json::parse(json::write(*s.last_execution)) : Json()},
              {"running", s.running},
              {"withinActiveHours", world.within_active_hours(s.config.active_hours, world.local_now())}};
}

Result<HeartbeatResponse> heartbeat_trigger(AppHandle& app, HeartbeatStore& store) {
  {
    auto inner = store.lock();
    if (!inner) return fail(std::move(inner.error()));
    if (auto filled = fill_workspace(**inner); !filled) return fail(std::move(filled.error()));
  }
  std::string workspace;
  {
    auto inner = store.lock();
    if (!inner) return fail(std::move(inner.error()));
    workspace = *(*inner)->workspace;
  }
  if (auto loaded = load_into(store, workspace); !loaded) return fail(std::move(loaded.error()));
  if (auto cycle = execute_cycle(app, store); !cycle) return fail(std::move(cycle.error()));
  auto inner = store.lock();
  if (!inner) return fail(std::move(inner.error()));
  if (!(*inner)->last_execution || !(*inner)->last_execution->response) return fail("No heartbeat response");
  return *(*inner)->last_execution->response;
}

// ---- the thread ------------------------------------------------------------

void run_heartbeat_thread(AppHandle& app, HeartbeatStore store, std::shared_ptr<std::atomic<bool>> stop) {
  const HeartbeatWorld& world = store.world();
  for (;;) {
    if (stop->load()) return;
    bool inside = false;
    {
      auto inner = store.lock();
      if (!inner) return;
      inside = world.within_active_hours((*inner)->config.active_hours, world.local_now());
    }
    if (inside) {
      if (auto cycle = execute_cycle(app, store); !cycle)
        world.log(fmt::format("[Heartbeat] Execution failed: {}", cycle.error()));
    }
    std::uint64_t interval = 0;
    {
      auto inner = store.lock();
      if (!inner) return;
      interval = (*inner)->config.interval;
    }
    for (std::uint64_t step = 0, steps = pause_steps(interval); step < steps; ++step) {
      if (stop->load()) return;
      world.sleep(1s);
    }
  }
}

}  // namespace korv::heartbeat
