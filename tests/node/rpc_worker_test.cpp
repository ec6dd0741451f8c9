#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

#include "node/node_api.hpp"
#include "node/node_pids.hpp"
#include "node/rpc_wait.hpp"
#include "node/rpc_worker.hpp"
#include "node_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv::node {
namespace {

class Worker : public test::NodeTest {};

using test::outcome;

const std::string kDefaultResult = R"({"data":[],"success":true})";

enum class After { Started, Kept, Replaced, Ended };

struct Step {
  Json knobs = Json::object();  // for "agent-list" during this step
  std::string expected = kDefaultResult;
  bool prefix = false;  // expected is only the start of the outcome
  After worker = After::Kept;
  std::optional<std::uint64_t> id;  // the request id the worker saw
  bool kill_first = false;          // kill the worker from outside before the call
  Json server;                      // worker-start knobs, when set
  std::vector<std::string> extra_args;
  std::chrono::milliseconds limit{10'000};  // the general slot's limit for this step
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

TEST_F(Worker, EdgeCasesOfTheLineProtocol) {
  const std::string mismatch = "ERR:Persistent Node API worker response id did not match request";
  const std::vector<Case> cases = {
      {"ids count up on one worker",
       {{.worker = After::Started, .id = 1}, {.id = 2}, {.id = 3}}},
      {"a reply with another id ends the worker; the next starts at 1",
       {{.worker = After::Started, .id = 1},
        {.id = 2},
        {.knobs = {{"id", 2}}, .expected = mismatch, .worker = After::Ended, .id = 3},
        {.worker = After::Started, .id = 1}}},
      {"a reply that is not JSON keeps the worker",
       {{.knobs = {{"raw_line", "not json"}}, .expected = "ERR:Persistent Node API worker returned invalid JSON: ",
         .prefix = true, .worker = After::Started, .id = 1},
        {.id = 2}}},
      {"a stray line desynchronises the worker, which the next id reveals",
       {{.knobs = {{"stray_line", "[log] hello"}}, .expected = "ERR:Persistent Node API worker returned invalid JSON: ",
         .prefix = true, .worker = After::Started, .id = 1},
        {.expected = mismatch, .worker = After::Ended},
        {.worker = After::Started, .id = 1}}},
      {"a reply without result is null", {{.knobs = {{"no_result", true}}, .expected = "null", .worker = After::Started}}},
      {"closed output ends the worker",
       {{.worker = After::Started},
        {.knobs = {{"close_output", true}}, .expected = "ERR:agent-list: Backend worker closed its output",
         .worker = After::Ended},
        {.worker = After::Started, .id = 1}}},
      {"a crash during the call ends the worker",
       {{.knobs = {{"crash", true}}, .expected = "ERR:agent-list: Backend worker closed its output",
         .worker = After::Ended}}},
      {"no reply in time ends the worker: completion is unknown",
       {{.worker = After::Started},
        {.knobs = {{"delay_ms", 5000}}, .expected = "ERR:agent-list: Backend response timed out; completion is unknown",
         .worker = After::Ended, .limit = std::chrono::milliseconds(1000)}}},
      {"a worker killed from outside is replaced at the next call without an error",
       {{.worker = After::Started, .id = 1}, {.worker = After::Replaced, .id = 1, .kill_first = true}}},
      {"a worker that stopped reading is replaced once and the request sent again",
       {{.knobs = {{"close_stdin_after_reply", true}}, .worker = After::Started, .id = 1},
        {.worker = After::Replaced, .id = 1}}},
      {"when the new worker cannot take the request either",
       {{.expected = "ERR:Persistent Node API worker stopped while sending a request", .worker = After::Ended,
         .server = {{"close_stdin_at_start", true}},
         // More than a pipe holds, so the write waits until the worker closes its end.
         .extra_args = {std::string(300'000, 'x')}}}},
      {"a worker that stops reading is ended at the deadline and the slot serves the next call",
       {{.expected = "ERR:agent-list: Backend response timed out; completion is unknown", .worker = After::Ended,
         .server = {{"stop_reading_at_start", true}}, .extra_args = {std::string(300'000, 'x')},
         .limit = std::chrono::milliseconds(1000)},
        {.worker = After::Started, .id = 1, .server = Json::object()}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in().reset();
    pid_t previous = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      testing::set_general_deadline(step.limit);
      stand_in().script("agent-list", step.knobs);
      if (!step.server.is_null()) stand_in().script_server(step.server);
      if (step.kill_first) {
        ASSERT_EQ(::kill(previous, SIGKILL), 0);
        ASSERT_TRUE(test::wait_until_reapable(previous)) << "the killed worker did not end";
      }
      std::vector<std::string> args = {"agent-list"};
      args.insert(args.end(), step.extra_args.begin(), step.extra_args.end());
      const std::string& expected = step.expected;
      const std::string got = outcome(run_node_api(args));
      if (step.prefix) EXPECT_TRUE(got.starts_with(expected)) << got;
      else EXPECT_EQ(got, expected);

      const pid_t now = worker_pid(WorkerSlot::General);
      switch (step.worker) {
        case After::Started:
          EXPECT_NE(now, 0);
          break;
        case After::Kept:
          EXPECT_EQ(now, previous);
          break;
        case After::Replaced:
          EXPECT_NE(now, 0);
          EXPECT_NE(now, previous);
          EXPECT_TRUE(test::wait_until_dead(previous));
          break;
        case After::Ended:
          EXPECT_EQ(now, 0);
          if (previous) {
            EXPECT_TRUE(test::wait_until_dead(previous));
          }
          break;
      }
      if (step.id) {
        auto calls = stand_in().records_for("agent-list");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back()["id"], *step.id);
        EXPECT_EQ(calls.back()["pid"], now ? now : previous);
      }
      if (now) previous = now;
    }
    EXPECT_EQ(tracked_node_pids().size(), worker_pid(WorkerSlot::General) ? 1u : 0u);
  }
}

// A call's limit runs from the moment it is made, its wait for the worker
// included: a call queued behind one the worker holds past that limit fails
// at its limit, while the one it waited for goes on to its answer.
TEST_F(Worker, QueueingCountsTowardsTheGeneralLimit) {
  ASSERT_TRUE(run_node_api({"agent-list"}));  // the worker runs
  test::TempDir dir;
  const auto release = dir / "release";
  stand_in().script("agent-list", {{"wait_for_file", release.string()}});
  const auto received = stand_in().records_for("agent-list").size();
  auto first = std::async(std::launch::async, [] { return run_node_api({"agent-list"}); });
  // Once the worker holds the first call, a second one queues behind it.
  ASSERT_TRUE(test::wait_until([&] { return stand_in().records_for("agent-list").size() > received; }));
  // The worker answers the first call only once the second has ended, or,
  // should the second wait past its limit, after a minute.
  auto answer_first = std::async(std::launch::async, [&] {
    test::wait_until([&] { return std::filesystem::exists(release); }, std::chrono::seconds(60));
    test::write_file(release, "");
  });
  constexpr auto kLimit = std::chrono::milliseconds(1500);
  testing::set_general_deadline(kLimit);  // read as each call starts: the first keeps its own
  const auto queued = std::chrono::steady_clock::now();
  auto second = run_node_api({"agent-list"});
  const auto waited = std::chrono::steady_clock::now() - queued;
  const bool first_still_running = first.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  test::write_file(release, "");
  answer_first.get();
  EXPECT_EQ(outcome(second), "ERR:agent-list: Backend queue timed out");
  EXPECT_GE(waited, kLimit);
  EXPECT_TRUE(first_still_running) << "the second call ended only after the worker had answered the first";
  EXPECT_EQ(outcome(first.get()), kDefaultResult);
}

TEST(WorkerLock, ABusySlotGivesUpAtTheDeadline) {
  std::mutex slot;
  std::unique_lock held(slot);
  auto start = std::chrono::steady_clock::now();
  auto lock = rpc_wait::lock_until(slot, start + std::chrono::milliseconds(60));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "Backend queue timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  held.unlock();
  EXPECT_TRUE(rpc_wait::lock_until(slot, std::chrono::steady_clock::now() + std::chrono::milliseconds(60)));
  EXPECT_TRUE(rpc_wait::lock_until(slot, std::nullopt));
}

TEST_F(Worker, FourIndependentSlots) {
  ASSERT_TRUE(run_node_api({"settings-kv-get", "theme"}));  // the general worker runs
  stand_in().script("continuous-ops-worker-cycle", {{"delay_ms", 4000}});
  auto cycle = std::async(std::launch::async, [] { return run_node_api({"continuous-ops-worker-cycle"}); });
  EXPECT_TRUE(test::wait_until([&] { return !stand_in().records_for("continuous-ops-worker-cycle").empty(); }));
  // A long cycle does not delay a settings read.
  EXPECT_TRUE(run_node_api({"settings-kv-get", "theme"}));
  EXPECT_EQ(cycle.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(cycle.get());

  EXPECT_TRUE(run_node_api({"schedule-tick"}));
  EXPECT_TRUE(run_scheduler_rpc({"schedule-tick"}));
  EXPECT_TRUE(run_website_relay_rpc({"website-relay-sync-all"}));
  const std::vector<pid_t> pids = {worker_pid(WorkerSlot::General), worker_pid(WorkerSlot::ContinuousOps),
                                   worker_pid(WorkerSlot::Scheduler), worker_pid(WorkerSlot::WebsiteRelay)};
  for (pid_t pid : pids) EXPECT_NE(pid, 0);
  EXPECT_EQ(std::set<pid_t>(pids.begin(), pids.end()).size(), 4u);
  auto ticks = stand_in().records_for("schedule-tick");
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[1]["id"], 2);  // both ticks went to the one scheduler worker
  auto tracked = tracked_node_pids();
  EXPECT_EQ(std::set<pid_t>(tracked.begin(), tracked.end()), std::set<pid_t>(pids.begin(), pids.end()));
}

TEST_F(Worker, RequestLinesAndTheWorkerEnvironment) {
  env::set_team_refresh_token_source([] { return std::string("team"); });
  stand_in().set_script({{"record_env", {"HOME"}}});
  ASSERT_TRUE(run_node_api({"settings-kv-set", "key \"q\"", "\xC3\xA9"}));
  auto call = stand_in().records_for("settings-kv-set").at(0);
  EXPECT_EQ(call["mode"], "rpc");
  EXPECT_EQ(call["argv"], Json({"settings-kv-set", "key \"q\"", "\xC3\xA9"}));
  EXPECT_EQ(call["env"]["KV_TEAM_SUPABASE_REFRESH_TOKEN"], "team");
  EXPECT_EQ(call["env"]["HOME"], test::node_test_home().string());
  EXPECT_FALSE(call["env"].contains("CDP_API_KEY_NAME"));
}

TEST_F(Worker, ErrorsAreAlwaysLoggedAndTraceLinesFollowTheSwitch) {
  stand_in().script("agent-list", {{"close_output", true}});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run_node_api({"agent-list"}));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[backend-rpc] command=agent-list Backend worker closed its output\n");

  stand_in().script("agent-list", Json());
  ::setenv("KORV_BACKEND_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run_node_api({"agent-list"}));
  err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("KORV_BACKEND_TRACE");
  const pid_t pid = worker_pid(WorkerSlot::General);
  EXPECT_TRUE(err.starts_with("[backend-rpc] waiting command=agent-list interactive=true\n"
                              "[backend-rpc] sent command=agent-list id=1 pid=" + std::to_string(pid) + "\n"
                              "[backend-rpc] complete command=agent-list elapsed_ms="))
      << err;
}

}  // namespace
}  // namespace korv::node
