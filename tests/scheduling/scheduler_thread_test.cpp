// The scheduler thread and its ticks, driven step by step: the start delay,
// the pass interval, the gate, the in-flight limit, the exit flag, and what
// a tick makes of each "schedule-tick" reply.
#include <gtest/gtest.h>

#include "driven_world.hpp"
#include "scheduling/scheduler_thread.hpp"
#include "support/fake_app.hpp"

namespace korv::scheduling {
namespace {

using namespace std::chrono_literals;

const std::string kNoJobs = R"({"success":true,"data":{"firedJobs":[]}})";
const std::string kSnapshotFailure = R"({"success":false,"error":"store busy"})";

class SchedulerLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    driven.replies["schedule-tick"] = {kNoJobs};
    driven.replies["continuous-ops-supervisor-tick"] = {std::string(R"({"success":true})")};
    driven.replies["continuous-ops-snapshot"] = {kSnapshotFailure};
  }
  // Runs the thread until `sleeps` sleeps happened, the tick threads after each.
  void run_for(std::size_t sleeps, bool run_ticks = true) {
    driven.on_sleep = [&, sleeps, run_ticks](std::size_t n) {
      if (run_ticks) driven.run_threads();
      if (n >= sleeps) driven.exiting = true;
    };
    run_scheduler(app, driven.world());
  }
  test::DrivenScheduler driven;
  test::FakeApp app;
};

TEST_F(SchedulerLoop, FirstPassAfterSixtySecondsThenEveryThirty) {
  run_for(4);
  EXPECT_EQ(driven.sleeps, (std::vector<std::chrono::milliseconds>{60s, 30s, 30s, 30s}));
  EXPECT_EQ(driven.log.front(), "[scheduler-thread] Started (tick every 30s)");
  // The tick thread of each pass runs after the pass (here: at its sleep).
  EXPECT_EQ(driven.call_times("schedule-tick"), (std::vector<long long>{90'000, 120'000, 150'000}));
  EXPECT_EQ(driven.call_times("continuous-ops-supervisor-tick"), (std::vector<long long>{60'000, 90'000, 120'000}));
  EXPECT_TRUE(driven.threads.empty());
}

TEST_F(SchedulerLoop, AClosedGateIsAskedEverySecondAndDoesNoWork) {
  driven.gate_open = false;
  driven.on_sleep = [&](std::size_t n) {
    if (n == 4) driven.gate_open = true;
    if (n == 5) driven.exiting = true;
  };
  run_scheduler(app, driven.world());
  EXPECT_EQ(driven.sleeps, (std::vector<std::chrono::milliseconds>{60s, 1s, 1s, 1s, 30s}));
  // Only the open pass worked: one tick thread and one Auto Ops half.
  EXPECT_EQ(driven.threads.size(), 1u);
  EXPECT_EQ(driven.call_times("continuous-ops-supervisor-tick"), (std::vector<long long>{63'000}));
}

TEST_F(SchedulerLoop, ExitingAfterTheStartDelayEndsBeforeAnyPass) {
  driven.on_sleep = [&](std::size_t) { driven.exiting = true; };
  run_scheduler(app, driven.world());
  EXPECT_EQ(driven.sleeps.size(), 1u);
  EXPECT_TRUE(driven.calls.empty());
  EXPECT_EQ(driven.gate_asked, 0u);
}

TEST_F(SchedulerLoop, NoTickStartsWhileOneIsInFlight) {
  // The first tick thread is held back for two passes.
  std::vector<std::function<void()>> held;
  driven.on_sleep = [&](std::size_t n) {
    if (n == 2) held = std::move(driven.threads), driven.threads.clear();
    if (n == 4) held.at(0)();  // the slow tick ends
    if (n == 5) driven.exiting = true;
  };
  run_scheduler(app, driven.world());
  // Passes at sleeps 1..4: one thread at pass 1, none at 2 and 3, one at 4.
  EXPECT_EQ(held.size(), 1u);
  EXPECT_EQ(driven.threads.size(), 1u);
}

TEST_F(SchedulerLoop, AThreadThatCannotStartIsLoggedAndReleasesTheClaim) {
  driven.threads_start = false;
  driven.on_sleep = [&](std::size_t n) {
    if (n == 2) driven.threads_start = true;
    if (n == 3) driven.exiting = true;
  };
  run_scheduler(app, driven.world());
  EXPECT_EQ(driven.threads.size(), 1u) << "the second pass claimed again";
  EXPECT_NE(std::find(driven.log.begin(), driven.log.end(), "[scheduler-thread] Could not start the tick thread"),
            driven.log.end());
}

struct TickCase {
  std::string name;
  Result<std::string> reply;
  std::vector<std::string> events;
  std::vector<std::string> log;
};

TEST(SchedulerTick, RepliesBecomeEventsAndLogLines) {
  const TickCase cases[] = {
      {"two jobs", std::string(R"({"success":true,"data":{"firedJobs":[{"name":"Report","id":"j1","z":{"b":1,"a":2}},{"id":"j2"}]}})"),
       {R"({"id":"j1","name":"Report","z":{"a":2,"b":1}})", R"({"id":"j2"})"},
       {"[scheduler-thread] Fired: Report", "[scheduler-thread] Fired: ?"}},
      {"non-object jobs", std::string(R"({"success":true,"data":{"firedJobs":["x",7,null]}})"),
       {R"("x")", "7", "null"},
       {"[scheduler-thread] Fired: ?", "[scheduler-thread] Fired: ?", "[scheduler-thread] Fired: ?"}},
      {"no data", std::string(R"({"success":true})"), {}, {}},
      {"no firedJobs", std::string(R"({"success":true,"data":{}})"), {}, {}},
      {"firedJobs not an array", std::string(R"({"success":true,"data":{"firedJobs":{"name":"x"}}})"), {}, {}},
      {"failure", std::string(R"({"success":false,"error":"store locked"})"), {}, {"[scheduler-thread] Tick error: store locked"}},
      {"failure without error", std::string(R"({"success":false})"), {}, {"[scheduler-thread] Tick error: unknown"}},
      {"success as text", std::string(R"({"success":"true","data":{"firedJobs":[{}]}})"), {}, {"[scheduler-thread] Tick error: unknown"}},
      {"not JSON", std::string("oops"), {}, {}},
      {"node failure", fail("Application is shutting down"), {}, {"[scheduler-thread] run_node_api error: Application is shutting down"}},
  };
  for (const auto& c : cases) {
    test::DrivenScheduler driven;
    test::FakeApp app;
    driven.replies["schedule-tick"] = {c.reply};
    std::atomic<bool> in_flight{true};
    run_tick(app, *driven.world(), in_flight);
    EXPECT_FALSE(in_flight.load()) << c.name;
    EXPECT_EQ(app.payloads("scheduler-fired"), c.events) << c.name;
    EXPECT_EQ(driven.log, c.log) << c.name;
  }
}

TEST(SchedulerTick, AClosedGateInsideTheTickCallsNothingAndReleases) {
  test::DrivenScheduler driven;
  test::FakeApp app;
  driven.gate_open = false;
  std::atomic<bool> in_flight{true};
  run_tick(app, *driven.world(), in_flight);
  EXPECT_FALSE(in_flight.load());
  EXPECT_TRUE(driven.calls.empty());
}

TEST(ForceTick, RunsOnItsOwnThreadWhenTheGateIsOpen) {
  test::DrivenScheduler driven;
  test::FakeApp app;
  auto world = driven.world();
  driven.gate_open = false;
  force_schedule_tick(app, world);
  EXPECT_TRUE(driven.threads.empty());

  driven.gate_open = true;
  driven.replies["schedule-tick"] = {std::string(R"({"success":true,"data":{"firedJobs":[{"name":"Late"}]}})"),
                                     std::string(R"({"success":false,"error":"x"})")};
  force_schedule_tick(app, world);
  ASSERT_EQ(driven.threads.size(), 1u);
  driven.run_threads();
  EXPECT_EQ(app.payloads("scheduler-fired"), (std::vector<std::string>{R"({"name":"Late"})"}));
  EXPECT_EQ(driven.log, (std::vector<std::string>{"[force-tick] Fired missed job: Late"}));

  // A failure envelope is silent; a failed run is logged.
  force_schedule_tick(app, world);
  driven.run_threads();
  EXPECT_EQ(driven.log.size(), 1u);
  driven.replies["schedule-tick"] = {fail("Backend response timed out")};
  force_schedule_tick(app, world);
  driven.run_threads();
  EXPECT_EQ(driven.log.back(), "[force-tick] Error: Backend response timed out");
}

}  // namespace
}  // namespace korv::scheduling
