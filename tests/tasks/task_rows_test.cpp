// What each task, home, growth, video-research and monetization command
// sends to the Node program and answers, written case by case.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/forward_harness.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"

namespace korv::tasks {
// Declared by hand so that its address can serve as a template argument of the two fixtures below.
// The declaration has to stay outside the unnamed namespace: inside it, it would name another
// function with internal linkage, and the program would not link.
void register_commands(CommandTable&);

namespace {
using namespace test::rows;

// The runtime mode is read from HOME: this program gets a home of its own
// during static initialisation, before any thread starts.
const std::filesystem::path kHome = test::program_home("korv-tasks-home");

// The command registration is part of the fixture's type, so the row tables and the plain TEST_F
// tests further down work on the same commands. Those TEST_F tests run without a parameter and
// must not call GetParam().
class TaskRows : public test::RowTable<&register_commands> {};
// One body serves the rows of all the tables below, so a new case needs a table entry and no code.
// A row gives the command, its payload, the arguments expected with the method first, the expected
// outcome and, where it matters, the raw reply. For example, home_health_list with limit 366
// expects "365", with 0 expects "1" and with no limit expects "14". Rows that expect a refused
// payload leave the argument list empty.
TEST_P(TaskRows, SendsAndAnswers) { check(); }

// Business tasks: JSON values as compact sorted JSON; absent texts empty.
INSTANTIATE_TEST_SUITE_P(
    BusinessTasks, TaskRows,
    ::testing::Values(
        RowCase{"list_absent", "tasks_list", {}, {"tasks-list", ""}, D},
        RowCase{"list_null", "tasks_list", {{"businessId", nullptr}}, {"tasks-list", ""}, D},
        RowCase{"list_empty", "tasks_list", {{"businessId", ""}}, {"tasks-list", ""}, D},
        RowCase{"create_without_business", "task_create", {{"data", {{"title", "T"}, {"priority", "high"}}}},
                {"task-create", R"({"priority":"high","title":"T"})", ""}, D},
        RowCase{"create_with_business", "task_create", {{"data", Json::array({1, "x"})}, {"businessId", "b"}},
                {"task-create", R"([1,"x"])", "b"}, D},
        RowCase{"update_sorted_nested", "task_update",
                {{"id", "t1"}, {"data", {{"z", {{"b", 2}, {"a", 1}}}, {"done", true}}}},
                {"task-update", "t1", R"({"done":true,"z":{"a":1,"b":2}})"}, D},
        RowCase{"update_missing_data", "task_update", {{"id", "t1"}}, {}, missing_key("task_update", "data")},
        RowCase{"update_number_id", "task_update", {{"id", 7}, {"data", 1}}, {},
                wrong_type("task_update", "id", "invalid type: integer `7`, expected a string")},
        RowCase{"delete_answers_null", "task_delete", {{"id", ""}}, {"task-delete", ""}, N},
        RowCase{"workflow", "task_workflow", {{"input", {{"taskId", "t"}, {"action", "get"}}}},
                {"task-workflow", R"({"action":"get","taskId":"t"})"}, D},
        RowCase{"transfer_without_mode_file", "task_transfer_business", {{"input", {{"action", "list"}}}},
                {"task-transfer-business", R"({"action":"list"})"}, D},
        RowCase{"no_data_answers_null", "tasks_list", {}, {"tasks-list", ""}, N, R"({"success":true})"}),
    test::RowCaseName{});

// Personal tasks and home records.
INSTANTIATE_TEST_SUITE_P(
    Home, TaskRows,
    ::testing::Values(
        RowCase{"personal_list_ignores_keys", "personal_tasks_list", {{"x", 1}}, {"personal-tasks-list"}, D},
        RowCase{"personal_create", "personal_task_create", {{"data", {{"title", "a"}}}},
                {"personal-task-create", R"({"title":"a"})"}, D},
        RowCase{"personal_update", "personal_task_update", {{"id", "p"}, {"data", {{"b", 1}, {"a", 2}}}},
                {"personal-task-update", "p", R"({"a":2,"b":1})"}, D},
        RowCase{"personal_delete", "personal_task_delete", {{"id", "p"}}, {"personal-task-delete", "p"}, N},
        RowCase{"grocery_list", "home_grocery_list", {}, {"home-grocery-list"}, D},
        RowCase{"grocery_create", "home_grocery_create", {{"data", {{"quantity", "1"}, {"title", "milk"}}}},
                {"home-grocery-create", R"({"quantity":"1","title":"milk"})"}, D},
        RowCase{"grocery_update", "home_grocery_update", {{"id", "p"}, {"data", {{"b", 1}, {"a", 2}}}},
                {"home-grocery-update", "p", R"({"a":2,"b":1})"}, D},
        RowCase{"grocery_delete", "home_grocery_delete", {{"id", "g"}}, {"home-grocery-delete", "g"}, N},
        RowCase{"household_list", "home_household_list", {}, {"home-household-list"}, D},
        RowCase{"household_upsert", "home_household_upsert", {{"data", {{"name", "N"}}}},
                {"home-household-upsert", R"({"name":"N"})"}, D},
        RowCase{"household_delete", "home_household_delete", {{"id", "h"}}, {"home-household-delete", "h"}, N},
        RowCase{"health_limit_absent", "home_health_list", {}, {"home-health-list", "14"}, D},
        RowCase{"health_limit_null", "home_health_list", {{"limit", nullptr}}, {"home-health-list", "14"}, D},
        RowCase{"health_limit_zero", "home_health_list", {{"limit", 0}}, {"home-health-list", "1"}, D},
        RowCase{"health_limit_30", "home_health_list", {{"limit", 30}}, {"home-health-list", "30"}, D},
        RowCase{"health_limit_365", "home_health_list", {{"limit", 365}}, {"home-health-list", "365"}, D},
        RowCase{"health_limit_366", "home_health_list", {{"limit", 366}}, {"home-health-list", "365"}, D},
        RowCase{"health_limit_max", "home_health_list", {{"limit", 4294967295u}}, {"home-health-list", "365"}, D},
        RowCase{"health_limit_negative", "home_health_list", {{"limit", -1}}, {},
                wrong_type("home_health_list", "limit", "invalid value: integer `-1`, expected u32")},
        RowCase{"health_limit_text", "home_health_list", {{"limit", "30"}}, {},
                wrong_type("home_health_list", "limit", "invalid type: string \"30\", expected u32")},
        RowCase{"health_upsert", "home_health_upsert", {{"data", {{"date", "2026-01-02"}}}},
                {"home-health-upsert", R"({"date":"2026-01-02"})"}, D},
        RowCase{"health_delete_reads_date", "home_health_delete", {{"date", "2026-01-02"}},
                {"home-health-delete", "2026-01-02"}, N},
        RowCase{"health_delete_id_is_not_date", "home_health_delete", {{"id", "x"}}, {},
                missing_key("home_health_delete", "date")},
        RowCase{"reminder_get", "home_health_exercise_reminder_get", {}, {"home-health-exercise-reminder-get"}, D},
        RowCase{"reminder_set", "home_health_exercise_reminder_set", {{"data", {{"time", "09:00"}}}},
                {"home-health-exercise-reminder-set", R"({"time":"09:00"})"}, D},
        RowCase{"essentials", "home_essentials_list", {}, {"home-essentials-list"}, D}),
    test::RowCaseName{});

// Growth calls: JSON texts as received, defaults applied once.
INSTANTIATE_TEST_SUITE_P(
    Growth, TaskRows,
    ::testing::Values(
        RowCase{"daily_run_only_id", "growth_campaign_daily_run", {{"campaignId", "c"}},
                {"growth-campaign-daily-run", "c", "manual", "", "", ""}, D},
        RowCase{"daily_run_empty_reason", "growth_campaign_daily_run", {{"campaignId", "c"}, {"reason", ""}},
                {"growth-campaign-daily-run", "c", "", "", "", ""}, D},
        RowCase{"daily_run_null_reason", "growth_campaign_daily_run", {{"campaignId", "c"}, {"reason", nullptr}},
                {"growth-campaign-daily-run", "c", "manual", "", "", ""}, D},
        RowCase{"daily_run_all", "growth_campaign_daily_run",
                {{"campaignId", "c"}, {"reason", "launch"}, {"mode", "resume-missing"}, {"maxAssets", 0},
                 {"sourceMaterialId", "s"}},
                {"growth-campaign-daily-run", "c", "launch", "resume-missing", "0", "s"}, D},
        RowCase{"daily_run_max_u32", "growth_campaign_daily_run", {{"campaignId", "c"}, {"maxAssets", 4294967295u}},
                {"growth-campaign-daily-run", "c", "manual", "", "4294967295", ""}, D},
        RowCase{"daily_run_fraction", "growth_campaign_daily_run", {{"campaignId", "c"}, {"maxAssets", 2.5}}, {},
                wrong_type("growth_campaign_daily_run", "maxAssets", "invalid type: floating point `2.5`, expected u32")},
        RowCase{"daily_run_too_large", "growth_campaign_daily_run",
                {{"campaignId", "c"}, {"maxAssets", 4294967296u}}, {},
                wrong_type("growth_campaign_daily_run", "maxAssets",
                           "invalid value: integer `4294967296`, expected u32")},
        RowCase{"harvest", "growth_campaign_harvest", {{"campaignId", "c"}}, {"growth-campaign-harvest", "c"}, D},
        RowCase{"mark_used_absent", "growth_source_material_mark_used", {{"id", "m"}},
                {"growth-source-material-mark-used", "m", "true"}, D},
        RowCase{"mark_used_null", "growth_source_material_mark_used", {{"id", "m"}, {"used", nullptr}},
                {"growth-source-material-mark-used", "m", "true"}, D},
        RowCase{"mark_used_false", "growth_source_material_mark_used", {{"id", "m"}, {"used", false}},
                {"growth-source-material-mark-used", "m", "false"}, D},
        RowCase{"mark_used_true", "growth_source_material_mark_used", {{"id", "m"}, {"used", true}},
                {"growth-source-material-mark-used", "m", "true"}, D},
        RowCase{"mark_used_text", "growth_source_material_mark_used", {{"id", "m"}, {"used", "true"}}, {},
                wrong_type("growth_source_material_mark_used", "used", "invalid type: string \"true\", expected a boolean")},
        RowCase{"material_delete_answers_data", "growth_source_material_delete", {{"id", "m"}},
                {"growth-source-material-delete", "m"}, D},
        RowCase{"material_save_not_json", "growth_source_material_save", {{"rowJson", "{not json"}},
                {"growth-source-material-save", "{not json"}, D},
        RowCase{"materials_list_absent", "growth_source_materials_list", {}, {"growth-source-materials-list", "{}"}, D},
        RowCase{"materials_list_empty", "growth_source_materials_list", {{"filterJson", ""}},
                {"growth-source-materials-list", ""}, D},
        RowCase{"materials_list_kept_verbatim", "growth_source_materials_list", {{"filterJson", "{ \"b\":1, \"a\":2 }"}},
                {"growth-source-materials-list", "{ \"b\":1, \"a\":2 }"}, D},
        RowCase{"materials_list_object", "growth_source_materials_list", {{"filterJson", {{"a", 1}}}}, {},
                wrong_type("growth_source_materials_list", "filterJson", "invalid type: map, expected a string")},
        RowCase{"artifact_versions", "growth_campaign_artifact_versions", {{"id", "a"}},
                {"growth-campaign-artifact-versions", "a"}, D},
        RowCase{"artifact_save", "growth_campaign_artifact_save", {{"rowJson", "{}"}},
                {"growth-campaign-artifact-save", "{}"}, D},
        RowCase{"artifacts_list", "growth_campaign_artifacts_list", {}, {"growth-campaign-artifacts-list", "{}"}, D},
        RowCase{"empty_array_data", "growth_campaign_harvest", {{"campaignId", "c"}}, {"growth-campaign-harvest", "c"},
                "[]", R"({"success":true,"data":[]})"}),
    test::RowCaseName{});

// Events, metrics, the review queue, campaigns and goals.
INSTANTIATE_TEST_SUITE_P(
    GrowthRecords, TaskRows,
    ::testing::Values(
        RowCase{"event_save", "growth_campaign_event_save", {{"rowJson", "r"}}, {"growth-campaign-event-save", "r"}, D},
        RowCase{"events_list", "growth_campaign_events_list", {{"filterJson", nullptr}},
                {"growth-campaign-events-list", "{}"}, D},
        RowCase{"lifecycle_record", "product_lifecycle_event_record", {{"rowJson", "r"}},
                {"product-lifecycle-event-record", "r"}, D},
        RowCase{"lifecycle_sync", "product_lifecycle_event_sync_status", {{"rowJson", "r"}},
                {"product-lifecycle-event-sync-status", "r"}, D},
        RowCase{"lifecycle_list", "product_lifecycle_events_list", {}, {"product-lifecycle-events-list", "{}"}, D},
        RowCase{"snapshot_save", "growth_metric_snapshot_save", {{"rowJson", "r"}}, {"growth-metric-snapshot-save", "r"},
                D},
        RowCase{"snapshots_list", "growth_metric_snapshots_list", {}, {"growth-metric-snapshots-list", "{}"}, D},
        RowCase{"insights_object", "growth_campaign_insights", {{"filterJson", {{"a", 1}}}}, {},
                wrong_type("growth_campaign_insights", "filterJson", "invalid type: map, expected a string")},
        RowCase{"insights", "growth_campaign_insights", {}, {"growth-campaign-insights", "{}"}, D},
        RowCase{"review_save", "growth_review_item_save", {{"rowJson", "r"}}, {"growth-review-item-save", "r"}, D},
        RowCase{"review_delete_number_id", "growth_review_item_delete", {{"id", 5}}, {},
                wrong_type("growth_review_item_delete", "id", "invalid type: integer `5`, expected a string")},
        RowCase{"review_list", "growth_review_items_list", {}, {"growth-review-items-list", "{}"}, D},
        RowCase{"campaigns_list", "growth_campaigns_list", {}, {"growth-campaigns-list", "{}"}, D},
        RowCase{"campaign_save", "growth_campaign_save", {{"rowJson", "r"}}, {"growth-campaign-save", "r"}, D},
        RowCase{"source_rotation", "growth_campaign_source_rotation", {{"campaignId", "c"}},
                {"growth-campaign-source-rotation", "c"}, D},
        RowCase{"evidence_handoff", "growth_campaign_evidence_handoff", {{"id", "c"}},
                {"growth-campaign-evidence-handoff", "c"}, D},
        RowCase{"goals_list_absent", "monetization_goals_list", {}, {"monetization-goals-list", ""}, D},
        RowCase{"goal_save", "monetization_goal_save", {{"goalJson", "g"}}, {"monetization-goal-save", "g"}, D},
        RowCase{"goal_create_without_handle", "monetization_goal_create_x", {{"businessId", "b"}},
                {"monetization-goal-create-x", "b", ""}, D},
        RowCase{"goal_create_without_business", "monetization_goal_create_x", {{"accountHandle", "@x"}}, {},
                missing_key("monetization_goal_create_x", "businessId")}),
    test::RowCaseName{});

// The deletes that answer a boolean: true only for the boolean true.
INSTANTIATE_TEST_SUITE_P(
    BooleanDeletes, TaskRows,
    ::testing::Values(
        RowCase{"campaign_true", "growth_campaign_delete", {{"id", "c"}}, {"growth-campaign-delete", "c"}, "true",
                R"({"success":true,"data":true})"},
        RowCase{"campaign_missing", "growth_campaign_delete", {{"id", "c"}}, {"growth-campaign-delete", "c"}, "false",
                R"({"success":true})"},
        RowCase{"snapshot_text_true", "growth_metric_snapshot_delete", {{"id", "s"}},
                {"growth-metric-snapshot-delete", "s"}, "false", R"({"success":true,"data":"true"})"},
        RowCase{"review_object", "growth_review_item_delete", {{"id", "r"}}, {"growth-review-item-delete", "r"}, "false",
                R"({"success":true,"data":{"a":1}})"},
        RowCase{"goal_number", "monetization_goal_delete", {{"id", "g"}}, {"monetization-goal-delete", "g"}, "false",
                R"({"success":true,"data":1})"},
        RowCase{"goal_failure_stays_failure", "monetization_goal_delete", {{"id", "g"}},
                {"monetization-goal-delete", "g"}, "ERR:nope", R"({"success":false,"error":"nope"})"},
        RowCase{"campaign_failure_unknown", "growth_campaign_delete", {{"id", "c"}}, {"growth-campaign-delete", "c"},
                "ERR:Unknown error", R"({"success":false})"}),
    test::RowCaseName{});

// Video research: the allow-list comes before anything else, and the reply
// has its own texts.
INSTANTIATE_TEST_SUITE_P(
    VideoResearch, TaskRows,
    ::testing::Values(
        RowCase{"allowed", "video_research", {{"operation", "list"}, {"payloadJson", "{}"}},
                {"video-research", "list", "{}"}, D},
        RowCase{"last_of_the_list", "video_research", {{"operation", "set-draft-spokesperson"}, {"payloadJson", "x"}},
                {"video-research", "set-draft-spokesperson", "x"}, D},
        RowCase{"capitalised", "video_research", {{"operation", "List"}, {"payloadJson", "{}"}}, {},
                "ERR:Unknown video research action"},
        RowCase{"trailing_space", "video_research", {{"operation", "list "}, {"payloadJson", "{}"}}, {},
                "ERR:Unknown video research action"},
        RowCase{"empty", "video_research", {{"operation", ""}, {"payloadJson", std::string(3000, 'p')}}, {},
                "ERR:Unknown video research action"},
        RowCase{"failed_without_error", "video_research", {{"operation", "add"}, {"payloadJson", "{}"}},
                {"video-research", "add", "{}"}, "ERR:Video research failed", R"({"success":false})"},
        RowCase{"failed_with_error", "video_research", {{"operation", "add"}, {"payloadJson", "{}"}},
                {"video-research", "add", "{}"}, "ERR:bad payload", R"({"success":false,"error":"bad payload"})"},
        RowCase{"no_data", "video_research", {{"operation", "add"}, {"payloadJson", "{}"}},
                {"video-research", "add", "{}"}, N, R"({"success":true})"}),
    test::RowCaseName{});

// One raw reply and the outcome expected from each of two commands that read it. An outcome is
// compared as text: the answer's JSON, such as 2, or "ERR:" followed by the error message.
struct EnvelopeCase {
  // Becomes the last part of the test's name, so it must be unique within the table and made of
  // letters, digits and underscores, as googletest demands.
  std::string label;
  // Handed over exactly as written, so spaces, newlines and trailing text in it are part of the
  // case.
  std::string reply;
  std::string task;    // tasks_list: "Parse error: {}" reading
  std::string growth;  // growth_campaigns_list: "Failed to parse response: {}" reading
};
// googletest finds this through argument-dependent lookup, so it has to stay in the namespace of
// EnvelopeCase. Without it a failing case would be printed as the raw bytes of the struct instead
// of its label.
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.label; }

// A fixture apart from TaskRows because its parameter has another type; it takes the same
// registration function, so both commands under test come from the same code as in the row tables.
class Envelopes : public test::ForwardSuite<EnvelopeCase, &register_commands> {};

// The two readings differ only in the prefix of an unreadable reply.
TEST_P(Envelopes, BothReadingsAgree) {
  const auto& c = GetParam();
  // Set once for the two calls that follow: both commands get the same bytes, so a difference
  // between their outcomes can come only from how each one reads the reply.
  h->node().answer_text(c.reply);
  EXPECT_EQ(test::outcome(h->call("tasks_list")), c.task);
  EXPECT_EQ(test::outcome(h->call("growth_campaigns_list")), c.growth);
}

// The two outcomes differ in output_after alone. There the object fills columns 1 to 16 and the
// space is column 17, so the stray x is reported at column 18. The array is readable JSON, so it
// gives "Unknown error" and no parse message. The text "true" does not count as success, an error
// that is not a string is replaced by "Unknown error", and an empty error string is kept, which
// leaves a bare "ERR:".
INSTANTIATE_TEST_SUITE_P(
    Replies, Envelopes,
    ::testing::Values(
        EnvelopeCase{"success_text_true", R"({"success":"true","data":1})", "ERR:Unknown error", "ERR:Unknown error"},
        EnvelopeCase{"empty_error", R"({"success":false,"error":""})", "ERR:", "ERR:"},
        EnvelopeCase{"object_error", R"({"success":false,"error":{}})", "ERR:Unknown error", "ERR:Unknown error"},
        EnvelopeCase{"array", "[1]", "ERR:Unknown error", "ERR:Unknown error"},
        EnvelopeCase{"whitespace_around", " \n{\"success\":true,\"data\":2}\n ", "2", "2"},
        EnvelopeCase{"output_after", R"({"success":true} x)",
                     "ERR:Parse error: trailing characters at line 1 column 18",
                     "ERR:Failed to parse response: trailing characters at line 1 column 18"}),
    [](const auto& info) { return info.param.label; });

// Spilled arguments: 2000 bytes travel inline, 2001 through a private file
// that exists while the call runs and is gone once the command answered.
// The owner's records go through a file whatever their length, on both
// sides of the length that once kept them inline.
TEST_F(TaskRows, EveryRowGoesThroughAFileThatLivesOnlyDuringTheCall) {
  // A command to call with a single value, and the payload key that value goes under. The checks
  // below look for the value right after the method name, at index 1, so a command added to the
  // list must send it there.
  struct Case {
    std::string command;
    std::string key;
    bool json;  // the task call's JSON value: its compact text counts
  };
  // The first six commands pass their text on as received, whether or not it is JSON.
  // task_workflow is the exception: its input is a JSON value that is serialised first, so the
  // quotes count towards the length.
  for (const Case& c : {Case{"growth_campaign_save", "rowJson", false}, Case{"growth_review_item_save", "rowJson", false},
                        Case{"growth_campaign_event_save", "rowJson", false},
                        Case{"growth_source_material_save", "rowJson", false},
                        Case{"growth_campaign_artifact_save", "rowJson", false},
                        Case{"monetization_goal_save", "goalJson", false}, Case{"task_workflow", "input", true}}) {
    // The expectations are the same for both sizes, which makes 14 rounds for the seven commands.
    // A rule that spilled by length alone, above 2000 bytes, would pass at 2001 and fail at 2000.
    for (std::size_t size : {2000u, 2001u}) {
      // A JSON text value of n bytes is a string of n - 2 characters.
      std::string value(c.json ? size - 2 : size, 'v');
      // With size 2001 a JSON case has 1999 letters, and the two quotes bring the sent text back
      // to 2001 bytes; a plain case sends 2001 letters as they are. The letter v needs no
      // escaping, so adding quotes gives the complete JSON form.
      std::string sent = c.json ? "\"" + value + "\"" : value;
      // Filled by the handler and read after the call has returned, when the harness's record
      // alone could not show what was on disk meanwhile. Declared inside the loop so that no path
      // is carried over from the round before.
      std::vector<std::string> seen_paths;
      // Starts as false, so the check after the call also fails when the handler never ran or was
      // given no staged path.
      bool existed = false;
      // The handler runs while the command is waiting for its reply, which is the moment when the
      // file has to exist. It holds references to this round's locals, so no command may be
      // answered by it after the round ends; the next round installs its own before calling.
      h->node().answer([&](const test::NodeCall& call) -> Result<std::string> {
        seen_paths = call.staged_paths;
        // Assigns instead of combining the results, which is enough because the test goes on to
        // require exactly one staged path.
        for (auto& p : call.staged_paths) existed = std::filesystem::exists(p);
        return fail("node broke");  // the file goes on a failed call too
      });
      // Makes the call, so the checks that follow see the state after the command has answered.
      // The handler's error text must come through unchanged behind the "ERR:" prefix.
      EXPECT_EQ(test::outcome(h->call(c.command, {{c.key, value}})), "ERR:node broke");
      // Taken as a copy, so the record stays valid whether calls() returns a reference or a
      // temporary list.
      auto call = h->node().calls().back();
      // An ASSERT, because the last check of the round indexes seen_paths[0], which an empty
      // vector does not have.
      ASSERT_EQ(seen_paths.size(), 1u) << c.command;
      // raw_args is what stood on the command line, where a marker takes the place of the text;
      // staged is the text that the file carried. Checking both shows that the value moved to the
      // file whole and did not stay in the argument as well.
      EXPECT_TRUE(call.raw_args.at(1).starts_with("@kvmsg:")) << c.command;
      EXPECT_EQ(call.staged.at(0), sent) << c.command;
      EXPECT_TRUE(existed) << c.command;
      // Completes the check of the file's lifetime: present inside the handler, gone once the
      // command has answered, and here that answer is a failure.
      EXPECT_FALSE(std::filesystem::exists(seen_paths[0])) << c.command;
    }
  }
}

// Rows the table does not mark as long go through a file too: a command
// line is public, whatever the length; past what one carries, and for the
// file marker, it could not be otherwise.
TEST_F(TaskRows, UnmarkedRowsGoThroughAFileToo) {
  // One successful reply serves the three calls of this test, which differ in why their argument
  // cannot go inline: the general rule, the size, and the marker at its start.
  h->node().answer_text(std::string(test::kDefaultReply));
  // 10000 bytes would still fit in a single argument on Linux, so finding a marker here shows that
  // the file is used by rule and not for lack of room.
  std::string row(10000, 'r');
  // An ASSERT, since a command that failed before reaching Node might leave no record, and back()
  // on an empty list is undefined.
  ASSERT_EQ(test::outcome(h->call("growth_metric_snapshot_save", {{"rowJson", row}})), D);
  EXPECT_TRUE(h->node().calls().back().raw_args.at(1).starts_with("@kvmsg:"));
  // args shows the argument with the file's text put back in place of the marker, so it must equal
  // the row that was sent.
  EXPECT_EQ(h->node().calls().back().args.at(1), row);

  // 204800 bytes, more than the 131072 that Linux allows for one argument with 4 KiB pages, so
  // passing this title inline would make the program fail to start.
  std::string big(200 * 1024, 't');
  ASSERT_EQ(test::outcome(h->call("task_create", {{"data", {{"title", big}}}})), D);
  auto call = h->node().calls().back();
  EXPECT_TRUE(call.raw_args.at(1).starts_with("@kvmsg:"));
  // The file holds the compact JSON of the whole data value and not the bare title: 10 bytes
  // before it and 2 after it, 204812 in all.
  EXPECT_EQ(call.staged.at(0), R"({"title":")" + big + R"("})");

  // An id that happens to begin with the file marker is still plain data. Passed on as it is, it
  // would be taken for a reference to a file, so it has to be staged like other text.
  ASSERT_EQ(test::outcome(h->call("growth_campaign_harvest", {{"campaignId", "@kvmsg:/etc/passwd"}})), D);
  call = h->node().calls().back();
  EXPECT_TRUE(call.raw_args.at(1).starts_with("@kvmsg:"));
  // The prefix check above would also hold if the id had been forwarded unchanged. This line tells
  // the marker made for the staged file from the caller's own text.
  EXPECT_NE(call.raw_args.at(1), "@kvmsg:/etc/passwd");
  EXPECT_EQ(call.staged.at(0), "@kvmsg:/etc/passwd");
}

// The transfer asks the runtime mode first; the workflow does not.
TEST_F(TaskRows, TransferGateComesBeforeAnyFileOrCall) {
  // The content written to runtime-mode.json and the outcome the transfer must then give.
  struct Case {
    std::string mode_file;
    std::string transfer;
  };
  // A long input, so the refusal is tried with a payload that would need a file if the transfer
  // went ahead.
  const std::string big_input(3000, 'i');
  // The first file is well formed and is refused for its mode. The second names the desktop mode
  // but has version 2, and is refused for the version, so an unknown version blocks the transfer
  // whatever mode stands beside it.
  for (const Case& c :
       {Case{R"({"version":1,"mode":"client-only"})", "ERR:This device is a remote client; local server workers are disabled"},
        Case{R"({"version":2,"mode":"desktop"})", "ERR:Invalid runtime mode version; local workers are blocked"}}) {
    // Replaces the file of the round before. The two rounds expect different errors within one
    // process, so the mode has to be read again for the later transfer and not remembered from the
    // first.
    test::write_file(kHome / ".korv" / "runtime-mode.json", c.mode_file);
    // Compared with a count taken now, not with zero, because the second round starts after the
    // workflow call of the first.
    auto before = h->node().count();
    h->node().answer_text(std::string(test::kDefaultReply));
    EXPECT_EQ(test::outcome(h->call("task_transfer_business", {{"input", {{"data", big_input}}}})), c.transfer);
    // An unchanged count shows that the transfer was refused before Node was asked, and not turned
    // down by its reply.
    EXPECT_EQ(h->node().count(), before);
    // Runs with the same mode file still in place, so its success and the one added call show that
    // the refusal belongs to the transfer and not to task commands in general.
    EXPECT_EQ(test::outcome(h->call("task_workflow", {{"input", {{"action", "get"}}}})), D);
    EXPECT_EQ(h->node().count(), before + 1);
  }
  // The home folder is shared by the tests of this program, and a file left here would break a
  // later transfer_without_mode_file row in the same process. The loop uses EXPECT throughout, so
  // a failed check still reaches this line; an ASSERT would return before it.
  std::filesystem::remove(kHome / ".korv" / "runtime-mode.json");
}

}  // namespace
}  // namespace korv::tasks
