// The scheduler, Auto Ops and heartbeat through the real program: korvane_e2e
// under the test display with a scheduler that makes its first pass as soon
// as the gate opens, the page listening through window.__KORV__, and the
// stand-in Node program keeping the jobs.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/e2e_test.hpp"
#include "support/file_reads.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/output_lines.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::wait_until;  // with a deadline a busy machine meets

const char* kEvents[] = {"scheduler-fired", "continuous-ops-assignment", "continuous-ops-peer-dialogue",
                         "continuous-ops-progress", "continuous-ops-dialogue", "heartbeat-response"};

class SchedulerE2e : public test::E2eTest {
 protected:
  // Every listened event as "name payload-as-the-page-stringifies-it", in arrival order.
  static Result<std::vector<std::string>> seen(test::E2eApp& app) {
    auto v = app.eval("return window.__seen;");
    if (!v) return fail(v.error());
    std::vector<std::string> out;
    for (const auto& e : *v) out.push_back(e[0].get<std::string>() + " " + e[1].get<std::string>());
    return out;
  }
  static std::size_t count_of(const std::vector<std::string>& events, const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.starts_with(name + " ");
    return n;
  }
};

TEST_F(SchedulerE2e, TicksAutoOpsAndHeartbeatReachThePage) {
  test::NodeStandIn node;
  // Two jobs already due, fired by the first tick in this order.
  test::write_file(node.resource_dir() / "stand-in" / "jobs.json",
                   Json::array({{{"id", "job-1"}, {"name", "First"}, {"enabled", true}, {"next_run_ms", 0}, {"action_text", "a"}},
                                {{"id", "job-2"}, {"name", "Second"}, {"enabled", true}, {"next_run_ms", 0}, {"action_text", "b"}}})
                       .dump());
  const Json cycle = Json::parse(R"({"progress":{"peerDialogueEvents":[{"eventId":"e1","text":"hello"}],"step":2},
      "dialogue":{"peerDialogueEvents":[{"eventId":"e1","text":"hello"},{"eventId":"e2"}]}})");
  const Json snapshot = Json::parse(R"({"settings":{"enabled":true,"mode":"observe"},"systemState":"ready",
      "next":[{"id":"w7","assignedAgentName":"Ava","title":"Draft the newsletter"}]})");
  const Json agent = Json::parse(R"({"success":true,"data":{"response":"STATUS: ALERT\nMESSAGE: Cash is low"}})");
  node.set_script({{"methods",
                    {{"continuous-ops-supervisor-tick", {{"reply", {{"success", true}}}}},
                     {"continuous-ops-snapshot", {{"reply", {{"success", true}, {"data", snapshot}}}}},
                     {"continuous-ops-worker-cycle", {{"reply", {{"success", true}, {"data", cycle}}}}},
                     {"send-agent-message", {{"reply", agent}}}}}});

  // A joined business is selected: the gate is closed.
  test::TempDir home;
  test::write_file(home / ".korv" / "config.json", R"({"activeBusinessId":"shop"})");
  test::write_file(home / ".korv" / "workspace-pilots" / "shop.json", R"({"businessId":"shop","isHost":false})");
  test::write_file(home / "pulse" / "HEARTBEAT.md", "# Pulse\n- [ ] Cash position [channel=sms]\n- [x] Done already\n");

  test::E2eApp app({.home = home.path(),
                    .env = {{"KORV_E2E_SCHEDULER_MS", "0,600000"}},
                    .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();
  std::string listen = "window.__seen = [];";
  for (const char* e : kEvents)
    listen += std::string("window.__KORV__.listen('") + e +
              "', (m) => window.__seen.push([m.event, JSON.stringify(m.payload)]));";
  ASSERT_TRUE(app.eval(listen + "return null;"));

  // Closed gate: the forced tick answers null and nothing runs. The scheduler
  // asks the gate again every second, reading the business's connection file
  // each time: two more reads mean a whole closed pass went by.
  test::FileReads gate_reads(home / ".korv" / "workspace-pilots" / "shop.json");
  auto forced = app.invoke("force_schedule_tick");
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_TRUE(forced->is_null());
  ASSERT_TRUE(gate_reads.wait_for(gate_reads.count() + 2));
  EXPECT_TRUE(node.records_for("schedule-tick").empty());
  EXPECT_TRUE(node.records_for("continuous-ops-snapshot").empty());
  auto early = seen(app);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->empty()) << early->front();

  // The business becomes local: the next one-second check opens the pass.
  test::write_file(home / ".korv" / "config.json", "{}");
  ASSERT_TRUE(wait_until([&] {
    auto s = seen(app);
    return s && count_of(*s, "scheduler-fired") == 2 && count_of(*s, "continuous-ops-dialogue") == 1;
  })) << app.stderr_text();
  auto events = seen(app);
  ASSERT_TRUE(events);
  std::vector<std::string> fired, auto_ops;
  for (const auto& e : *events) (e.starts_with("scheduler-fired") ? fired : auto_ops).push_back(e);
  EXPECT_EQ(fired, (std::vector<std::string>{R"(scheduler-fired {"action":"a","id":"job-1","name":"First"})",
                                             R"(scheduler-fired {"action":"b","id":"job-2","name":"Second"})"}));
  EXPECT_EQ(auto_ops,
            (std::vector<std::string>{
                R"(continuous-ops-assignment {"agentName":"Ava","assignment":"Draft the newsletter","businessId":null,"collaboratorName":null,"sessionId":"continuous-ops-w7"})",
                R"(continuous-ops-peer-dialogue {"eventId":"e1","text":"hello"})",
                R"(continuous-ops-peer-dialogue {"eventId":"e2"})",
                R"(continuous-ops-progress {"peerDialogueEvents":[{"eventId":"e1","text":"hello"}],"step":2})",
                R"(continuous-ops-dialogue {"peerDialogueEvents":[{"eventId":"e1","text":"hello"},{"eventId":"e2"}]})"}));
  // In order among the scheduler's own lines (other threads write there too).
  const std::string err = test::lines_starting_with(app.stderr_text(), "[scheduler-thread] Fired: ");
  EXPECT_EQ(err, "[scheduler-thread] Fired: First\n[scheduler-thread] Fired: Second\n") << app.stderr_text();

  // A job created now is fired by a forced tick.
  ASSERT_TRUE(app.eval("window.__seen = []; return null;"));
  auto created = app.invoke("create_scheduled_job", {{"request", {{"name", "Now"}, {"schedule_str", "now"}, {"action_kind", "agent"}, {"action_content", "go"}}}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, "job-3");
  ASSERT_TRUE(app.invoke("force_schedule_tick"));
  ASSERT_TRUE(wait_until([&] { auto s = seen(app); return s && !s->empty(); }));
  EXPECT_EQ(*seen(app), (std::vector<std::string>{R"(scheduler-fired {"action":"agent: go","id":"job-3","name":"Now"})"}));

  // The page's own cycle emits only its dialogue.
  ASSERT_TRUE(app.eval("window.__seen = []; return null;"));
  auto run_now = app.invoke("continuous_ops_run_now");
  ASSERT_TRUE(run_now) << run_now.error();
  EXPECT_EQ(*run_now, cycle);
  // A page's evaluation runs after every event emitted before it: all that the
  // cycle emitted is in.
  EXPECT_EQ(*seen(app), (std::vector<std::string>{
                            R"(continuous-ops-dialogue {"peerDialogueEvents":[{"eventId":"e1","text":"hello"},{"eventId":"e2"}]})"}));

  // Heartbeat: status keys, a triggered cycle's answer and event in field order.
  ASSERT_TRUE(app.eval("window.__seen = []; return null;"));
  auto init = app.invoke("heartbeat_init", {{"workspaceDir", (home / "pulse").string()}});
  ASSERT_TRUE(init) << init.error();
  EXPECT_EQ(*init, "Heartbeat initialized");
  // The reply's members reach the page whole (their order is the webview's);
  // the event keeps the declared field order.
  auto status = app.invoke("heartbeat_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->size(), 6u);
  EXPECT_EQ((*status)["checksCount"], 2);
  auto trigger = app.invoke("heartbeat_trigger", Json::object(), 60s);
  ASSERT_TRUE(trigger) << trigger.error();
  EXPECT_EQ((*trigger)["status"], "HEARTBEAT_ALERT");
  EXPECT_EQ((*trigger)["summary"], "1 issue(s) detected:\n  cash-position: Cash is low");
  ASSERT_TRUE(wait_until([&] { auto s = seen(app); return s && !s->empty(); }));
  const auto heard = *seen(app);
  ASSERT_EQ(heard.size(), 1u);
  ASSERT_TRUE(heard[0].starts_with("heartbeat-response "));
  const std::string text = heard[0].substr(std::string("heartbeat-response ").size());
  EXPECT_EQ(Json::parse(text), *trigger);
  const auto t = std::to_string((*trigger)["timestamp"].get<long long>());
  const auto rt = std::to_string((*trigger)["results"][0]["timestamp"].get<long long>());
  EXPECT_EQ(text, R"({"timestamp":)" + t + R"(,"status":"HEARTBEAT_ALERT","results":[{"check_id":"cash-position","status":"alert","message":"Cash is low","timestamp":)" +
                      rt + R"(,"target":null,"channel":"sms"}],"summary":"1 issue(s) detected:\n  cash-position: Cash is low"})");
  auto asked = node.records_for("send-agent-message");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["argv"].size(), 5u);
  EXPECT_EQ(asked[0]["argv"][3].get<std::string>().substr(0, 50), "Perform this heartbeat check:\n\nCheck: Cash positio");
}

}  // namespace
}  // namespace korv
