#pragma once
// The heartbeat's state, managed by the application for the whole run: the
// workspace of "HEARTBEAT.md", its settings and checks (always from the same
// reading), the last completed cycle and the running thread's stop flag.
//
// One mutex guards it all and is held only for short steps, never across an
// agent call. Work that ends abnormally while holding it (an escaping
// exception) poisons it: from then on every lock fails with "Heartbeat lock
// poisoned" and the store no longer changes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "heartbeat/active_hours.hpp"
#include "heartbeat/heartbeat_file.hpp"
#include "heartbeat/heartbeat_records.hpp"

namespace korv::heartbeat {

// What the heartbeat needs of the world, so tests drive it step by step.
struct HeartbeatWorld {
  std::function<Result<std::string>(std::vector<std::string> args)> node;
  std::function<std::int64_t()> utc_ms;
  std::function<LocalTime()> local_now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts fn on a detached thread; false when no thread could be made.
  std::function<bool(std::function<void()> fn)> start_thread;
  // Sends one alert to the mobile bridge (on a relay thread; the answer is ignored).
  std::function<void(std::string title, std::string body)> relay_alert;
  std::function<void(std::string_view line)> log;
  // The active-hours test; the real one reads "config.json" when no block is given.
  std::function<bool(const std::optional<ActiveHours>&, const LocalTime&)> within_active_hours;
};
std::shared_ptr<const HeartbeatWorld> real_heartbeat_world();

struct HeartbeatInner {
  std::optional<std::string> workspace;
  HeartbeatConfig config;
  std::vector<HeartbeatCheck> checks;
  std::optional<HeartbeatExecution> last_execution;
  std::shared_ptr<std::atomic<bool>> stop_sender;  // set while a started thread may run
  bool running = false;
};

class HeartbeatStore {
 public:
  // The lock held; poisons the store when it is left by an exception.
  class Guard {
   public:
    HeartbeatInner* operator->() const { return inner_; }
    HeartbeatInner& operator*() const { return *inner_; }
    Guard(Guard&& other) noexcept;
    ~Guard();

   private:
    friend class HeartbeatStore;
    Guard(std::unique_lock<std::mutex> lock, HeartbeatInner* inner, std::atomic<bool>* poisoned);
    std::unique_lock<std::mutex> lock_;
    HeartbeatInner* inner_;
    std::atomic<bool>* poisoned_;
    int exceptions_;
  };

  explicit HeartbeatStore(std::shared_ptr<const HeartbeatWorld> world = real_heartbeat_world());

  // "Heartbeat lock poisoned" once poisoned.
  Result<Guard> lock() const;
  const HeartbeatWorld& world() const { return *shared_->world; }

 private:
  struct Shared {
    std::mutex mutex;
    std::atomic<bool> poisoned{false};
    HeartbeatInner inner;
    std::shared_ptr<const HeartbeatWorld> world;
  };
  std::shared_ptr<Shared> shared_;
};

// The six commands.
Result<std::string> heartbeat_init(std::string workspace_dir, HeartbeatStore& store);
Result<std::string> heartbeat_start(AppHandle& app, HeartbeatStore& store);
Result<std::string> heartbeat_stop(HeartbeatStore& store);
Result<std::string> heartbeat_reload(HeartbeatStore& store);
Result<Json> heartbeat_status(HeartbeatStore& store);
Result<HeartbeatResponse> heartbeat_trigger(AppHandle& app, HeartbeatStore& store);

// The heartbeat thread's body: cycles inside the active hours, each followed
// by a pause of `interval` minutes in one-second steps; ends at a stop.
void run_heartbeat_thread(AppHandle& app, HeartbeatStore store, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace korv::heartbeat

template <>
struct korv::is_managed_state<korv::heartbeat::HeartbeatStore> : std::true_type {};
