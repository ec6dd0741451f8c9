// Task and growth commands through the real program, its real IPC and the
// stand-in Node program: worker routing, every answer form and the gate.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/e2e_test.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace korv::tasks {
namespace {
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct Case {
  std::string command;
  Json payload;
  Args sent;         // method first
  std::string mode;  // "rpc": a persistent worker; "one-shot": a child of its own
  Json answer;       // nullptr for the null answers; "data" for the stand-in's echo
};

Json echo(const Args& sent) { return {{"args", Args(sent.begin() + 1, sent.end())}, {"method", sent[0]}}; }

class TasksE2e : public test::E2eTest {};

TEST_F(TasksE2e, CommandsReachTheirNodeProcessAndAnswerThroughTheRealIpc) {
  test::NodeStandIn node;
  test::E2eApp app({.resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();

  const Json data = "data";
  const std::vector<Case> cases = {
      {"tasks_list", Json::object(), {"tasks-list", ""}, "rpc", data},
      {"task_create", {{"data", {{"title", "T"}, {"priority", "low"}}}},
       {"task-create", R"({"priority":"low","title":"T"})", ""}, "one-shot", data},
      {"task_delete", {{"id", "t1"}}, {"task-delete", "t1"}, "one-shot", nullptr},
      {"task_workflow", {{"input", {{"action", "get"}}}}, {"task-workflow", R"({"action":"get"})"}, "one-shot", data},
      {"home_health_list", {{"limit", 0}}, {"home-health-list", "1"}, "one-shot", data},
      {"growth_campaign_daily_run", {{"campaignId", "c"}}, {"growth-campaign-daily-run", "c", "manual", "", "", ""},
       "one-shot", data},
      {"growth_review_items_list", Json::object(), {"growth-review-items-list", "{}"}, "rpc", data},
      {"growth_campaign_delete", {{"id", "c"}}, {"growth-campaign-delete", "c"}, "one-shot", false},
      {"video_research", {{"operation", "scan-status"}, {"payloadJson", std::string(2001, 'p')}},
       {"video-research", "scan-status", std::string(2001, 'p')}, "rpc", data},
      {"video_research", {{"operation", "list"}, {"payloadJson", "{}"}}, {"video-research", "list", "{}"}, "one-shot",
       data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.sent[0]);
    node.clear_records();
    EXPECT_EQ(app.invoke(c.command, c.payload), Result<Json>(c.answer == data ? echo(c.sent) : c.answer));
    auto records = node.records_for(c.sent[0]);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(test::read_argv(records[0]), c.sent);
    EXPECT_EQ(records[0]["mode"], c.mode);
  }

  // On a client-only device the transfer answers the gate with no Node call;
  // the workflow still runs.
  test::write_file(app.home() / ".korv" / "runtime-mode.json", R"({"version":1,"mode":"client-only"})");
  node.clear_records();
  EXPECT_EQ(app.invoke("task_transfer_business", {{"input", {{"action", "list"}}}}),
            Result<Json>(fail("This device is a remote client; local server workers are disabled")));
  EXPECT_TRUE(node.records_for("task-transfer-business").empty());
  EXPECT_TRUE(app.invoke("task_workflow", {{"input", {{"action", "get"}}}}));
  EXPECT_EQ(node.records_for("task-workflow").size(), 1u);

  // Refused payloads make no Node call.
  node.clear_records();
  EXPECT_FALSE(app.invoke("home_health_list", {{"limit", -1}}));
  EXPECT_FALSE(app.invoke("growth_source_material_mark_used", {{"id", "m"}, {"used", "true"}}));
  EXPECT_FALSE(app.invoke("growth_campaigns_list", {{"filterJson", {{"a", 1}}}}));
  for (const char* m : {"home-health-list", "growth-source-material-mark-used", "growth-campaigns-list"})
    EXPECT_TRUE(node.records_for(m).empty()) << m;
}

}  // namespace
}  // namespace korv::tasks
