// The heartbeat commands over a driven world, and the heartbeat thread's
// loop stepped through its cycles and one-second pauses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "data/data_folder.hpp"
#include "heartbeat/heartbeat_cycle.hpp"
#include "heartbeat_world.hpp"
#include "support/scoped_env.hpp"
#include "support/fake_app.hpp"

namespace korv::heartbeat {
namespace {

using test::agent_reply;

class Store : public ::testing::Test {
 protected:
  void SetUp() override { store = std::make_unique<HeartbeatStore>(driven.world()); }
  void file(const std::string& content) { test::write_file(workspace / "HEARTBEAT.md", content); }
  std::string ws() const { return workspace.path().string(); }
  test::DrivenHeartbeat driven;
  test::TempDir workspace;
  test::FakeApp app;
  std::unique_ptr<HeartbeatStore> store;
};

TEST_F(Store, StatusAtStartUpHasSixSortedKeys) {
  auto status = heartbeat_status(*store);
  ASSERT_TRUE(status);
  EXPECT_EQ(json::dump(*status),
            R"({"checksCount":0,"enabled":true,"interval":30,"lastExecution":null,"running":false,"withinActiveHours":true})");
}

TEST_F(Store, CommandsAndTheirRefusals) {
  EXPECT_EQ(heartbeat_reload(*store), Result<std::string>(fail("Heartbeat workspace not initialized")));
  EXPECT_EQ(heartbeat_stop(*store), Result<std::string>("Heartbeat stopped"));

  // A folder without the file initialises to the defaults; a broken file
  // fails but keeps the workspace for a later reload.
  file("---\ninterval: [\n---\n");
  auto broken = heartbeat_init(ws(), *store);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to parse HEARTBEAT frontmatter: "));
  file("---\ninterval: 2\n---\n- [ ] a\n- [x] b\n");
  EXPECT_EQ(heartbeat_reload(*store), Result<std::string>("Heartbeat reloaded"));
  EXPECT_EQ((*heartbeat_status(*store))["checksCount"], 2);
  EXPECT_EQ((*heartbeat_status(*store))["interval"], 2);

  // A failed reload leaves settings and checks as they were.
  file("---\nenabled: maybe\n---\n");
  EXPECT_FALSE(heartbeat_reload(*store));
  EXPECT_EQ((*heartbeat_status(*store))["checksCount"], 2);

  file("---\nenabled: false\n---\n- [ ] a\n");
  EXPECT_EQ(heartbeat_start(app, *store), Result<std::string>(fail("Heartbeat is disabled in config")));
  EXPECT_EQ((*heartbeat_status(*store))["enabled"], false);
  EXPECT_EQ((*heartbeat_status(*store))["running"], false);
  EXPECT_TRUE(driven.threads.empty());

  file("- [ ] a\n");
  EXPECT_EQ(heartbeat_start(app, *store), Result<std::string>("Heartbeat started"));
  EXPECT_EQ(heartbeat_start(app, *store), Result<std::string>(fail("Heartbeat already running")));
  EXPECT_EQ(driven.threads.size(), 1u);
  EXPECT_EQ((*heartbeat_status(*store))["running"], true);
  EXPECT_EQ(heartbeat_stop(*store), Result<std::string>("Heartbeat stopped"));
  EXPECT_EQ((*heartbeat_status(*store))["running"], false);
}

// Without a workspace the start and the trigger read the home folder's
// checklist, never the working folder's (here a shared folder holding
// another user's), and without a home folder they answer that they need one.
TEST_F(Store, StartAndTriggerWithoutInitUseTheHomeFolderNeverTheWorkingFolder) {
  test::TempDir shared{"korv-heartbeat-shared"};
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  test::write_file(shared / "HEARTBEAT.md", "- [ ] theirs\n");
  test::ScopedCwd in_share(shared.path());
  data::ScopedHomeFolder home(workspace.path());
  file("- [ ] here\n");
  driven.replies = {agent_reply("STATUS: OK")};
  auto response = heartbeat_trigger(app, *store);
  ASSERT_TRUE(response) << response.error();
  ASSERT_EQ(response->results.size(), 1u);
  EXPECT_EQ(response->results.at(0).check_id, "here");
  for (const auto& call : driven.calls)
    for (const auto& arg : call) EXPECT_EQ(arg.find("theirs"), std::string::npos) << arg;
  // Disabled, stopped and outside the hours: a trigger runs the cycle anyway.
  file("---\nenabled: false\nactiveHours: {start: '01:00', end: '01:01'}\n---\n- [ ] there\n");
  driven.replies = {agent_reply("STATUS: ALERT")};
  response = heartbeat_trigger(app, *store);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, "HEARTBEAT_ALERT");
  EXPECT_EQ(driven.relays.size(), 1u);

  for (const std::optional<std::filesystem::path>& none : {std::optional<std::filesystem::path>(),
                                                            std::optional<std::filesystem::path>("relative")}) {
    HeartbeatStore fresh(driven.world());
    data::ScopedHomeFolder no_home(none);
    const auto refused = fail("Heartbeat workspace not initialized and no home folder to use");
    auto triggered = heartbeat_trigger(app, fresh);
    ASSERT_FALSE(triggered);
    EXPECT_EQ(triggered.error(), refused.error());
    EXPECT_EQ(heartbeat_start(app, fresh), Result<std::string>(refused));
  }
}

TEST_F(Store, APoisonedLockFailsEveryCommand) {
  ASSERT_TRUE(heartbeat_init(ws(), *store));
  try {
    auto inner = store->lock();
    throw std::runtime_error("boom while holding the lock");
  } catch (const std::runtime_error&) {
  }
  const Result<std::string> poisoned = fail("Heartbeat lock poisoned");
  EXPECT_EQ(heartbeat_init(ws(), *store), poisoned);
  EXPECT_EQ(heartbeat_stop(*store), poisoned);
  EXPECT_EQ(heartbeat_reload(*store), poisoned);
  EXPECT_EQ(heartbeat_start(app, *store), poisoned);
  EXPECT_EQ(heartbeat_status(*store).error(), poisoned.error());
  EXPECT_EQ(heartbeat_trigger(app, *store).error(), poisoned.error());
  EXPECT_EQ(execute_cycle(app, *store).error(), poisoned.error());
}

// The thread started by heartbeat_start, run on the test's thread.
class Loop : public Store {
 protected:
  void start(const std::string& content) {
    file(content);
    ASSERT_TRUE(heartbeat_init(ws(), *store));
    ASSERT_EQ(heartbeat_start(app, *store), Result<std::string>("Heartbeat started"));
    ASSERT_EQ(driven.threads.size(), 1u);
  }
  void run() { driven.threads.at(0)(); }
};

TEST_F(Loop, IntervalTwoPausesOneHundredTwentySecondsBetweenCycles) {
  start("---\ninterval: 2\n---\n- [ ] a\n");
  for (int i = 0; i < 3; ++i) driven.replies.push_back(agent_reply("STATUS: OK"));
  std::vector<std::size_t> calls_at_sleep;
  driven.on_sleep = [&](std::size_t n) {
    calls_at_sleep.push_back(driven.calls.size());
    if (n == 250) (void)heartbeat_stop(*store);
  };
  run();
  EXPECT_EQ(driven.sleeps, 250u);
  // First cycle at once, the second after 120 steps, the third after 240.
  EXPECT_EQ(driven.calls.size(), 3u);
  EXPECT_EQ(calls_at_sleep.front(), 1u);
  EXPECT_EQ(calls_at_sleep[119], 1u);
  EXPECT_EQ(calls_at_sleep[120], 2u);
  EXPECT_EQ(calls_at_sleep[240], 3u);
}

TEST_F(Loop, OutsideTheHoursOnlyThePauseRuns) {
  start("---\ninterval: 1\nactiveHours: {start: '09:00', end: '10:00'}\n---\n- [ ] a\n");
  driven.on_sleep = [&](std::size_t n) {
    if (n == 130) (void)heartbeat_stop(*store);
  };
  run();
  EXPECT_TRUE(driven.calls.empty());
  EXPECT_EQ(driven.sleeps, 130u);
}

TEST_F(Loop, AZeroIntervalRestsAMinute) {
  start("---\ninterval: 0\n---\n- [x] nothing to ask\n");
  driven.on_sleep = [&](std::size_t n) {
    if (n == 61) (void)heartbeat_stop(*store);
  };
  run();
  EXPECT_EQ(driven.sleeps, 61u);
}

TEST_F(Loop, AStopDuringACycleLetsItCompleteThenEnds) {
  start("- [ ] a\n- [ ] b\n");
  driven.replies = {agent_reply("STATUS: OK"), agent_reply("STATUS: ALERT")};
  driven.on_call = [&] {
    if (driven.calls.size() == 1) (void)heartbeat_stop(*store);
  };
  run();
  EXPECT_EQ(driven.calls.size(), 2u);
  EXPECT_EQ(driven.sleeps, 0u);
  EXPECT_EQ((*heartbeat_status(*store))["lastExecution"]["alerts"], 1);
  EXPECT_EQ(app.payloads("heartbeat-response").size(), 1u);
}

TEST_F(Loop, AFailedCycleIsLoggedAndThePauseFollows) {
  start("---\ninterval: 1\n---\n- [ ] a\n");
  driven.replies = {fail("node gone")};
  driven.on_sleep = [&](std::size_t n) {
    if (n == 60) (void)heartbeat_stop(*store);
  };
  run();
  EXPECT_EQ(driven.log, (std::vector<std::string>{"[Heartbeat] Execution failed: Heartbeat check failed: node gone"}));
  EXPECT_EQ(driven.sleeps, 60u);
}

TEST_F(Loop, AStopThenANewStartDoesNotLoseTheNewThread) {
  start("---\ninterval: 1\n---\n- [x] a\n");
  ASSERT_TRUE(heartbeat_stop(*store));
  ASSERT_EQ(heartbeat_start(app, *store), Result<std::string>("Heartbeat started"));
  driven.threads.at(0)();  // the old thread sees its own stop at once
  EXPECT_EQ(driven.sleeps, 0u);
  EXPECT_EQ((*heartbeat_status(*store))["running"], true);
  driven.on_sleep = [&](std::size_t n) {
    if (n == 5) (void)heartbeat_stop(*store);
  };
  driven.threads.at(1)();
  EXPECT_EQ(driven.sleeps, 5u);
}

}  // namespace
}  // namespace korv::heartbeat
