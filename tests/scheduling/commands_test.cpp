// The job, calendar and Auto Ops commands through the real dispatcher and the
// stand-in Node program: the argument list each one sends, what it answers,
// argument refusals, long and marker-looking values, reply unwrapping, job
// records and the calendar file's bytes.
#include <gtest/gtest.h>

#include "continuous_ops/auto_ops_calls.hpp"
#include "core/files.hpp"
#include "ipc_harness.hpp"
#include "scheduling/scheduled_jobs.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using test::outcome;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    node().reset();
    std::error_code ec;
    fs::remove(node().resource_dir() / "stand-in" / "jobs.json", ec);
    fs::remove_all(test::scheduling_test_home() / ".korv", ec);
  }
  static test::NodeStandIn& node() { return test::NodeStandIn::shared(); }
  // The argv of the last call of the method.
  static Json last_argv(const std::string& method) {
    auto records = node().records_for(method);
    return records.empty() ? Json() : records.back()["argv"];
  }
  test::SchedulingIpc ipc;
};

struct ArgvCase {
  std::string command;
  Json args;
  std::vector<std::string> argv;  // method first
  std::string answer;             // empty: the stand-in's echo of the call
};

TEST_F(Commands, EachCommandSendsItsArgumentListAndAnswersTheData) {
  node().set_script({{"methods",
                      {{"schedule-create", {{"reply", {{"success", true}, {"data", "job-9"}}}}},
                       {"schedule-delete", {{"reply", {{"success", true}}}}},
                       {"schedule-toggle", {{"reply", {{"success", true}, {"data", {{"ignored", 1}}}}}}},
                       {"schedule-list", {{"reply", {{"success", true}, {"data", Json::array()}}}}}}}});
  const Json request = {{"name", "Report"}, {"schedule_str", "every day 9:00"}, {"action_kind", "agent"},
                        {"action_content", "Write it"}};
  const ArgvCase cases[] = {
      {"get_scheduled_jobs", Json::object(), {"schedule-list"}, "[]"},
      {"create_scheduled_job", {{"request", request}},
       {"schedule-create", "Report", "every day 9:00", "agent", "Write it", "", "always"}, R"("job-9")"},
      {"create_scheduled_job", {{"request", {"n", "s", "k", "c", "b", "v"}}}, {"schedule-create", "n", "s", "k", "c", "b", "v"}, R"("job-9")"},
      {"delete_scheduled_job", {{"jobId", "j1"}}, {"schedule-delete", "j1"}, "null"},
      {"toggle_scheduled_job", {{"jobId", "j1"}, {"enabled", false}}, {"schedule-toggle", "j1", "false"}, "null"},
      {"toggle_scheduled_job", {{"jobId", ""}, {"enabled", true}}, {"schedule-toggle", "", "true"}, "null"},
      {"continuous_ops_run_now", Json::object(), {"continuous-ops-worker-cycle"}, ""},
      {"continuous_ops_supervisor_tick", Json::object(), {"continuous-ops-supervisor-tick"}, ""},
      {"continuous_ops_snapshot", Json::object(), {"continuous-ops-snapshot", ""}, ""},
      {"continuous_ops_snapshot", {{"businessId", nullptr}}, {"continuous-ops-snapshot", ""}, ""},
      {"continuous_ops_snapshot", {{"businessId", "shop"}}, {"continuous-ops-snapshot", "shop"}, ""},
      {"weekly_bot_receipts_owner", {{"request", {{"b", 1}, {"a", {1, 2}}}}}, {"weekly-bot-receipts-owner", R"({"a":[1,2],"b":1})"}, ""},
      {"continuous_ops_cancel_work_item", {{"id", "w"}}, {"continuous-ops-work-cancel", R"({"id":"w","reason":null})"}, ""},
      {"continuous_ops_cancel_work_item", {{"id", "w"}, {"reason", nullptr}}, {"continuous-ops-work-cancel", R"({"id":"w","reason":null})"}, ""},
      {"continuous_ops_retire_queued_work_item", {{"id", "w"}, {"reason", ""}}, {"continuous-ops-work-retire-queued", R"({"id":"w","reason":""})"}, ""},
      {"continuous_ops_retire_blocked_work_item", {{"id", ""}, {"reason", "old"}}, {"continuous-ops-work-retire", R"({"id":"","reason":"old"})"}, ""},
      {"continuous_ops_repair_blocked_work_item", {{"id", "w"}}, {"continuous-ops-work-repair", R"({"id":"w","reason":null})"}, ""},
      {"continuous_ops_decline_work_item", {{"id", "w"}, {"reason", "no"}}, {"continuous-ops-work-decline", R"({"id":"w","reason":"no"})"}, ""},
      {"continuous_ops_request_work_item_changes", {{"id", "w"}, {"feedback", "shorter"}}, {"continuous-ops-work-request-changes", R"({"feedback":"shorter","id":"w"})"}, ""},
      {"continuous_ops_respond_to_owner_request", {{"id", "w"}, {"response", "yes"}}, {"continuous-ops-work-respond", R"({"id":"w","response":"yes"})"}, ""},
      {"continuous_ops_approve_work_item", {{"id", "w"}}, {"continuous-ops-work-approve", "w"}, ""},
      {"continuous_ops_create_work_item", {{"input", nullptr}}, {"continuous-ops-work-create", "null"}, ""},
      {"continuous_ops_update_objective", {{"id", "o"}, {"patch", {{"z", 1}, {"a", "\u00e9"}}}}, {"continuous-ops-objective-update", "o", "{\"a\":\"\u00e9\",\"z\":1}"}, ""},
      {"continuous_ops_create_objective", {{"input", {1, "two"}}}, {"continuous-ops-objective-create", R"([1,"two"])"}, ""},
      {"continuous_ops_update_settings", {{"patch", {{"enabled", true}}}}, {"continuous-ops-settings-update", R"({"enabled":true})"}, ""},
  };
  for (const auto& c : cases) {
    node().clear_records();
    auto answer = ipc.call(c.command, c.args);
    ASSERT_TRUE(answer) << c.command << ": " << answer.error();
    EXPECT_EQ(last_argv(c.argv[0]), Json(c.argv)) << c.command << " " << c.args;
    const std::vector<std::string> after(c.argv.begin() + 1, c.argv.end());
    const std::string echo = json::dump(Json{{"args", after}, {"method", c.argv[0]}});
    EXPECT_EQ(*answer, c.answer.empty() ? echo : c.answer) << c.command;
  }
}

TEST_F(Commands, ArgumentRefusalsSendNothing) {
  const std::pair<std::string, Json> cases[] = {
      {"toggle_scheduled_job", {{"jobId", "j"}, {"enabled", "false"}}},
      {"toggle_scheduled_job", {{"jobId", "j"}}},
      {"delete_scheduled_job", {{"jobId", 5}}},
      {"create_scheduled_job", {{"request", {{"name", "n"}, {"schedule_str", "s"}, {"action_kind", "k"}, {"action_content", "c"}, {"business_id", nullptr}}}}},
      {"create_scheduled_job", {{"request", {"n", "s", "k"}}}},
      {"continuous_ops_cancel_work_item", {{"reason", "r"}}},
      {"continuous_ops_cancel_work_item", {{"id", "w"}, {"reason", 5}}},
      {"continuous_ops_request_work_item_changes", {{"id", "w"}}},
      {"continuous_ops_create_work_item", Json::object()},
      {"continuous_ops_update_objective", {{"id", "o"}}},
      {"continuous_ops_snapshot", {{"businessId", 7}}},
      {"sync_calendar_entries", {{"entries", nullptr}}},
      {"sync_calendar_entries", {{"entries", {{"a", 1}}}}},
  };
  for (const auto& [command, args] : cases) {
    auto r = ipc.call(command, args);
    ASSERT_FALSE(r) << command << " " << args;
    EXPECT_TRUE(r.error().starts_with("invalid args `")) << r.error();
  }
  EXPECT_TRUE(node().records().empty());
  EXPECT_EQ(outcome(ipc.call("toggle_scheduled_job", {{"jobId", "j"}})),
            "ERR:invalid args `enabled` for command `toggle_scheduled_job`: command toggle_scheduled_job missing "
            "required key enabled");
  EXPECT_EQ(outcome(ipc.call("create_scheduled_job", {{"request", {"n", "s", "k"}}})),
            "ERR:invalid args `request` for command `create_scheduled_job`: invalid length 3, expected struct "
            "CreateJobRequest with 6 elements");
  EXPECT_EQ(outcome(ipc.call("create_scheduled_job", {{"request", {"n", "s", "k", "c", "b", "owner", "x"}}})),
            "ERR:invalid args `request` for command `create_scheduled_job`: invalid length 7, expected fewer "
            "elements in array");
}

TEST_F(Commands, LongAndMarkerLookingValues) {
  auto request = [](std::string content) {
    return Json{{"request", {{"name", "n"}, {"schedule_str", "s"}, {"action_kind", "k"}, {"action_content", content}}}};
  };
  struct Case {
    std::string command;
    Json args;
    std::size_t index;      // of the value in argv
    std::string value;
    bool spilled;
  };
  const std::string long_json_id(2001 - std::string(R"({"id":"","reason":null})").size(), 'w');
  const Case cases[] = {
      // The owner's requests are in a file whatever their length.
      {"create_scheduled_job", request(std::string(2000, 'c')), 4, std::string(2000, 'c'), true},
      {"create_scheduled_job", request(std::string(2001, 'c')), 4, std::string(2001, 'c'), true},
      {"create_scheduled_job", request("@kvmsg:/etc/hostname"), 4, "@kvmsg:/etc/hostname", true},
      {"continuous_ops_cancel_work_item", {{"id", long_json_id}}, 1, R"({"id":")" + long_json_id + R"(","reason":null})", true},
      {"continuous_ops_cancel_work_item", {{"id", long_json_id.substr(1)}}, 1,
       R"({"id":")" + long_json_id.substr(1) + R"(","reason":null})", true},
      {"continuous_ops_approve_work_item", {{"id", std::string(3000, 'a')}}, 1, std::string(3000, 'a'), true},
      {"continuous_ops_approve_work_item", {{"id", "@kvmsg:/etc/hostname"}}, 1, "@kvmsg:/etc/hostname", true},
      {"delete_scheduled_job", {{"jobId", "@kvmsg:/etc/hostname"}}, 1, "@kvmsg:/etc/hostname", true},
      {"continuous_ops_update_objective", {{"id", "o"}, {"patch", std::string(3000, 'p')}}, 2, "\"" + std::string(3000, 'p') + "\"", true},
  };
  for (const auto& c : cases) {
    node().clear_records();
    (void)ipc.call(c.command, c.args);
    auto records = node().records();
    ASSERT_EQ(records.size(), 1u) << c.command;
    const Json& argv = records[0]["rawArgv"];
    const std::string sent = argv.at(c.index).get<std::string>();
    if (!c.spilled) {
      EXPECT_EQ(sent, c.value) << c.command;
      continue;
    }
    ASSERT_TRUE(sent.starts_with("@kvmsg:")) << c.command;
    EXPECT_NE(sent, c.value) << c.command;
    EXPECT_EQ(records[0]["kvmsg"][std::to_string(c.index)], c.value) << c.command;
    EXPECT_FALSE(fs::exists(sent.substr(7))) << "the file is removed once the command answered";
  }
}

TEST(ReplyUnwrapping, JobsAndAutoOpsReadEnvelopesAlike) {
  struct Case {
    std::string reply;
    std::string jobs;      // scheduling::parse_api_data
    std::string auto_ops;  // continuous_ops::parse_data
  };
  const Case cases[] = {
      {R"({"success":true})", "null", "null"},
      {R"( {"success":true,"data":[1,"x"]} )", R"([1,"x"])", R"([1,"x"])"},
      {R"({"success":"true","data":1,"error":"no"})", "ERR:no", "ERR:no"},
      {R"({"success":false,"error":""})", "ERR:", "ERR:"},
      {R"({"success":false,"error":5})", "ERR:Unknown error", "ERR:Unknown Auto Ops error"},
      {R"({"success":1})", "ERR:Unknown error", "ERR:Unknown Auto Ops error"},
      {R"(["success",true])", "ERR:Unknown error", "ERR:Unknown Auto Ops error"},
      {R"("text")", "ERR:Unknown error", "ERR:Unknown Auto Ops error"},
  };
  auto outcome = [](const Result<Json>& r) { return r ? json::dump(*r) : "ERR:" + r.error(); };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(scheduling::parse_api_data(c.reply)), c.jobs) << c.reply;
    EXPECT_EQ(outcome(continuous_ops::parse_data(c.reply)), c.auto_ops) << c.reply;
  }
  auto trailing = scheduling::parse_api_data(R"({"success":true} x)");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().starts_with("Failed to parse response: trailing characters at line 1 column"))
      << trailing.error();
  auto not_json = continuous_ops::parse_data("log line");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().starts_with("Failed to parse Auto Ops response: ")) << not_json.error();
}

TEST_F(Commands, JobRecordsAreWrittenInFieldOrder) {
  struct Case {
    Json data;
    std::string answer;
  };
  const Json full = {{"visibility", "owner"}, {"business_id", "b"}, {"last_status", "ok"}, {"running_at_ms", nullptr},
                     {"next_run_ms", 17}, {"action_text", "a"}, {"schedule_text", "s"}, {"enabled", true},
                     {"description", "d"}, {"name", "n"}, {"id", "1"}, {"extra", {1}}};
  const Case cases[] = {
      {Json::array({full}),
       R"([{"id":"1","name":"n","description":"d","enabled":true,"schedule_text":"s","action_text":"a","next_run_ms":17,"running_at_ms":null,"last_status":"ok","business_id":"b","visibility":"owner"}])"},
      {Json::array({{{"id", "2"}, {"name", "m"}, {"enabled", false}, {"schedule_text", "s"}, {"action_text", "a"}, {"nextRunMs", 5}}}),
       R"([{"id":"2","name":"m","description":null,"enabled":false,"schedule_text":"s","action_text":"a","next_run_ms":null,"running_at_ms":null,"last_status":null,"business_id":"","visibility":"always"}])"},
      {Json::array({{"3", "p", nullptr, true, "s", "a", nullptr, 9, nullptr}}),
       R"([{"id":"3","name":"p","description":null,"enabled":true,"schedule_text":"s","action_text":"a","next_run_ms":null,"running_at_ms":9,"last_status":null,"business_id":"","visibility":"always"}])"},
      {Json::array({{{"id", "4"}, {"name", "n"}, {"enabled", true}, {"action_text", "a"}}}),
       "ERR:Failed to deserialize jobs: missing field `schedule_text`"},
      {Json::array({full, {{"id", "5"}, {"name", "n"}, {"enabled", true}, {"schedule_text", "s"}, {"action_text", "a"}, {"business_id", nullptr}}}),
       "ERR:Failed to deserialize jobs: invalid type: null, expected a string"},
      {Json::array({{"3", "p", nullptr, true, "s", "a", nullptr, 9}}),
       "ERR:Failed to deserialize jobs: invalid length 8, expected struct ScheduledJobInfo with 11 elements"},
      {Json::array({{"3", "p", nullptr, true, "s", "a", nullptr, 9, nullptr, "", "always", "extra"}}),
       "ERR:Failed to deserialize jobs: invalid length 12, expected fewer elements in array"},
      {Json::array({{{"id", "6"}, {"name", "n"}, {"enabled", true}, {"schedule_text", "s"}, {"action_text", "a"}, {"next_run_ms", 1.5}}}),
       "ERR:Failed to deserialize jobs: invalid type: floating point `1.5`, expected i64"},
      {Json(), "ERR:Failed to deserialize jobs: invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    Json reply = {{"success", true}};
    if (!c.data.is_null()) reply["data"] = c.data;
    node().script("schedule-list", {{"reply", reply}});
    EXPECT_EQ(outcome(ipc.call("get_scheduled_jobs")), c.answer) << c.data;
  }
}

TEST_F(Commands, JobsCreatedToggledAndDeletedThroughTheStandIn) {
  auto id = ipc.call("create_scheduled_job", {{"request", {{"name", "Daily"}, {"schedule_str", "later"}, {"action_kind", "agent"}, {"action_content", "x"}, {"visibility", "owner"}}}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, R"("job-1")");
  EXPECT_EQ(outcome(ipc.call("toggle_scheduled_job", {{"jobId", "job-1"}, {"enabled", false}})), "null");
  auto jobs = json::parse(*ipc.call("get_scheduled_jobs"));
  EXPECT_EQ((*jobs)[0]["enabled"], false);
  EXPECT_EQ((*jobs)[0]["visibility"], "owner");
  EXPECT_EQ(outcome(ipc.call("delete_scheduled_job", {{"jobId", "job-1"}})), "null");
  EXPECT_EQ(outcome(ipc.call("delete_scheduled_job", {{"jobId", "job-1"}})), "ERR:Job not found: job-1");
  EXPECT_EQ(outcome(ipc.call("get_scheduled_jobs")), "[]");
}

TEST_F(Commands, RunNowEmitsOnlyTheDialogue) {
  const Json data = {{"dialogue", {{"b", 1}, {"a", 2}}}, {"progress", {{"p", 1}}}};
  node().script("continuous-ops-worker-cycle", {{"reply", {{"success", true}, {"data", data}}}});
  EXPECT_EQ(outcome(ipc.call("continuous_ops_run_now")), R"({"dialogue":{"a":2,"b":1},"progress":{"p":1}})");
  auto events = ipc.app().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "continuous-ops-dialogue");
  EXPECT_EQ(events[0].payload, R"({"a":2,"b":1})");

  for (const Json& reply : {Json{{"success", true}, {"data", {{"dialogue", nullptr}}}}, Json{{"success", true}},
                            Json{{"success", false}, {"data", {{"dialogue", 1}}}}}) {
    ipc.app().clear_events();
    node().script("continuous-ops-worker-cycle", {{"reply", reply}});
    (void)ipc.call("continuous_ops_run_now");
    EXPECT_TRUE(ipc.app().events().empty()) << reply;
  }
}

TEST_F(Commands, CalendarFileBytes) {
  const fs::path file = test::scheduling_test_home() / ".korv" / "calendar-entries.json";
  EXPECT_EQ(outcome(ipc.call("sync_calendar_entries", {{"entries", Json::array()}})), "null");
  EXPECT_EQ(test::read_file(file), "[]");
  const std::string sent = R"({"entries":[{"title":"Launch","at":1.5,"tags":["a",{"z":null,"b":true}]},"note",7]})";
  auto r = ipc.call("sync_calendar_entries", *json::parse(sent));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(file),
            "[\n  {\n    \"at\": 1.5,\n    \"tags\": [\n      \"a\",\n      {\n        \"b\": true,\n        \"z\": null\n"
            "      }\n    ],\n    \"title\": \"Launch\"\n  },\n  \"note\",\n  7\n]");
  EXPECT_EQ(outcome(ipc.call("sync_calendar_entries", {{"entries", {"only"}}})), "null");
  EXPECT_EQ(test::read_file(file), "[\n  \"only\"\n]");
  // A refused call leaves the file as it was.
  EXPECT_FALSE(ipc.call("sync_calendar_entries", {{"entries", {{"x", 1}}}}));
  EXPECT_EQ(test::read_file(file), "[\n  \"only\"\n]");
  // No temporary sibling is left behind.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace korv
