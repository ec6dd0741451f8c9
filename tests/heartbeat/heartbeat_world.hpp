#pragma once
// A heartbeat world the test drives: scripted agent replies, a counting
// clock, a settable local time, recorded sleeps, threads kept for the test to
// run, recorded relays and log lines.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "heartbeat/heartbeat_store.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {

struct DrivenHeartbeat {
  // Each agent call takes the next reply (text, or an error as Result).
  std::deque<Result<std::string>> replies;
  std::vector<std::vector<std::string>> calls;
  std::int64_t clock_ms = 1'700'000'000'000;
  heartbeat::LocalTime local{3, 12, 0};
  std::size_t sleeps = 0;
  std::function<void(std::size_t sleeps)> on_sleep;  // after each recorded sleep
  std::function<void()> on_call;                     // before each agent answer
  std::vector<std::function<void()>> threads;
  std::vector<std::pair<std::string, std::string>> relays;
  std::vector<std::string> log;

  std::shared_ptr<heartbeat::HeartbeatWorld> world() {
    auto w = std::make_shared<heartbeat::HeartbeatWorld>();
    w->node = [this](std::vector<std::string> args) -> Result<std::string> {
      calls.push_back(args);
      if (on_call) on_call();
      if (replies.empty()) return fail("no scripted reply");
      auto r = replies.front();
      replies.pop_front();
      return r;
    };
    w->utc_ms = [this] { return clock_ms++; };
    w->local_now = [this] { return local; };
    w->sleep = [this](std::chrono::milliseconds) {
      ++sleeps;
      if (on_sleep) on_sleep(sleeps);
    };
    w->start_thread = [this](std::function<void()> fn) {
      threads.push_back(std::move(fn));
      return true;
    };
    w->relay_alert = [this](std::string title, std::string body) { relays.emplace_back(title, body); };
    w->log = [this](std::string_view line) { log.emplace_back(line); };
    w->within_active_hours = [](const std::optional<heartbeat::ActiveHours>& h, const heartbeat::LocalTime& now) {
      return heartbeat::is_within_active_hours(h, now);
    };
    return w;
  }
};

// An agent reply envelope whose response is `text`.
inline std::string agent_reply(const std::string& text) {
  return Json{{"success", true}, {"data", {{"response", text}}}}.dump();
}

}  // namespace korv::test
