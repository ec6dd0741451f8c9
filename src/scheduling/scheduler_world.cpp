#include "scheduling/scheduler_world.hpp"

#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "core/exit_gate.hpp"
#include "node/node_api.hpp"
#include "workspace_pilot/runtime_mode.hpp"

namespace korv::scheduling {
namespace {

std::mutex timing_mutex;
SchedulerTiming real_timing;

}  // namespace

void set_real_timing(SchedulerTiming timing) {
  std::lock_guard lock(timing_mutex);
  real_timing = timing;
}

bool start_detached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::int64_t utc_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void log_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  (void)!::write(STDERR_FILENO, out.data(), out.size());
}

std::shared_ptr<const SchedulerWorld> real_world() {
  auto w = std::make_shared<SchedulerWorld>();
  {
    std::lock_guard lock(timing_mutex);
    w->timing = real_timing;
  }
  w->sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  w->exiting = [] { return exit_gate::exiting(); };
  w->gate = [] {
    auto allowed = runtime_mode::allow_selected_business_workers();
    return allowed && *allowed;
  };
  w->start_thread = &start_detached;
  w->node = [](std::vector<std::string> args) { return node::run_node_api(std::move(args)); };
  w->utc_ms = &utc_now_ms;
  w->steady_now = [] { return std::chrono::steady_clock::now(); };
  w->log = &log_line;
  return w;
}

}  // namespace korv::scheduling
