#pragma once
// A scheduler world the test drives: a clock that only sleeps move, a gate
// and an exit flag the test sets (also from inside a sleep), threads kept
// for the test to run, Node replies scripted per method, and the log.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scheduling/scheduler_world.hpp"

namespace korv::test {

struct DrivenScheduler {
  std::chrono::milliseconds elapsed{0};
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void(std::size_t sleeps)> on_sleep;
  bool gate_open = true;
  std::size_t gate_asked = 0;
  bool exiting = false;
  bool threads_start = true;
  std::vector<std::function<void()>> threads;
  // Replies per method, oldest first; the last one repeats.
  std::map<std::string, std::deque<Result<std::string>>> replies;
  // (elapsed ms, argv) of every Node call.
  std::vector<std::pair<long long, std::vector<std::string>>> calls;
  std::int64_t utc_base = 1'700'000'000'000;
  std::vector<std::string> log;

  std::shared_ptr<scheduling::SchedulerWorld> world() {
    auto w = std::make_shared<scheduling::SchedulerWorld>();
    w->sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      elapsed += d;
      if (on_sleep) on_sleep(sleeps.size());
    };
    w->exiting = [this] { return exiting; };
    w->gate = [this] {
      ++gate_asked;
      return gate_open;
    };
    w->start_thread = [this](std::function<void()> fn) {
      if (!threads_start) return false;
      threads.push_back(std::move(fn));
      return true;
    };
    w->node = [this](std::vector<std::string> args) -> Result<std::string> {
      calls.emplace_back(elapsed.count(), args);
      auto& queue = replies[args.at(0)];
      if (queue.empty()) return fail("no reply scripted for {}", args.at(0));
      auto r = queue.front();
      if (queue.size() > 1) queue.pop_front();
      return r;
    };
    w->utc_ms = [this] { return utc_base + elapsed.count(); };
    w->steady_now = [this] { return std::chrono::steady_clock::time_point(elapsed); };
    w->log = [this](std::string_view line) { log.emplace_back(line); };
    return w;
  }

  std::vector<long long> call_times(const std::string& method) const {
    std::vector<long long> out;
    for (const auto& [at, argv] : calls)
      if (argv.at(0) == method) out.push_back(at);
    return out;
  }
  // Runs and forgets the threads started so far.
  void run_threads() {
    auto now = std::move(threads);
    threads.clear();
    for (auto& t : now) t();
  }
};

}  // namespace korv::test
