#pragma once
// What the scheduler's threads need of the outside world, as plain values so
// that tests drive a pass step by step: the clocks, the sleeper, the exit
// flag, the runtime gate, the thread starter, the Node runner and the log.
// real_world() is the process's own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace korv::scheduling {

struct SchedulerTiming {
  std::chrono::milliseconds start_delay{60'000};
  std::chrono::milliseconds pass_interval{30'000};
  std::chrono::milliseconds gate_retry{1'000};
  std::chrono::milliseconds planning_spacing{60'000};
};

struct SchedulerWorld {
  SchedulerTiming timing;
  std::function<void(std::chrono::milliseconds)> sleep;
  // APP_EXITING.
  std::function<bool()> exiting;
  // runtime_mode::allow_selected_business_workers() answered true.
  std::function<bool()> gate;
  // Starts fn on a detached thread; false when no thread could be made.
  std::function<bool(std::function<void()> fn)> start_thread;
  std::function<Result<std::string>(std::vector<std::string> args)> node;
  std::function<std::int64_t()> utc_ms;
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // One line on standard error (without its line feed).
  std::function<void(std::string_view line)> log;
};

std::shared_ptr<const SchedulerWorld> real_world();

// The real pieces, shared with the heartbeat's world.
bool start_detached(std::function<void()> fn);
std::int64_t utc_now_ms();
void log_line(std::string_view line);

// The timing real_world() uses from now on (the end-to-end program shortens it).
void set_real_timing(SchedulerTiming timing);

}  // namespace korv::scheduling
