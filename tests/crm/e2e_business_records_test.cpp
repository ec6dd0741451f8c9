// Every accounting and CRM command through the real program, its real IPC
// and the stand-in Node program, in one launch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "support/e2e_test.hpp"
#include "support/node_stand_in/node_stand_in.hpp"

namespace korv::crm {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

enum class Answer { Data, Null, Summary, Businesses };

struct Case {
  std::string command;
  // An absent key and an explicit null are different inputs, and the table has both: crm_tags_list
  // gets an empty object and crm_contacts_list a null businessId, and both must send "".
  Json payload;
  Args sent;  // method first
  Answer answer;
};

// The general worker's methods among these (the others start one child per call).
const std::set<std::string> kWorkerMethods = {
    "pf-goals-list",     "pf-budgets-list",   "pf-monthly-snapshot", "acc-pl-summary",       "acc-invoices-list",
    "acc-invoice-email", "acc-invoice-checkout", "acc-customer-billing", "crm-deals-list", "crm-contacts-list"};

// Used as the payload of many rows because it has what a rewrite of JSON could alter: keys out of
// order at both levels, a nested object, a fraction with a trailing zero and a null member.
const Json kObj = {{"b", 1}, {"a", {{"d", 12.50}, {"c", nullptr}}}};
// Written by hand and not dumped from kObj, so a change in how payloads are turned into text fails
// the rows. Keys are sorted at both levels, 12.50 becomes 12.5 and the null member is kept.
const std::string kObjText = R"({"a":{"c":null,"d":12.5},"b":1})";

// The test checks the size of this list and the number of distinct commands in it against 81, so
// adding or removing a row means changing both numbers there. A command belongs here once; more
// cases of the same command would break the second count.
std::vector<Case> cases() {
  using A = Answer;
  // Similar inputs do not map alike, so copy no row without checking its command. A false
  // visibleOnly is sent as "", but a false visible as "0" and a true included as "1". Null opts
  // become {} for acc_suggestions_list, yet the text null for acc_suggestion_apply.
  // crm_business_update sends the data before the id, where the contact and deal updates send the
  // id first.
  return {
      // Bank links.
      {"plaid_link_token_create", Json::object(), {"plaid-link-token-create", "default"}, A::Data},
      {"plaid_public_token_exchange", {{"publicToken", "pt"}, {"metadata", kObj}},
       {"plaid-public-token-exchange", "pt", kObjText, ""}, A::Data},
      {"plaid_items_list", {{"businessId", "b1"}}, {"plaid-items-list", "b1"}, A::Data},
      {"plaid_item_remove", {{"itemId", "i1"}}, {"plaid-item-remove", "i1"}, A::Null},
      {"plaid_sync_now", Json::object(), {"plaid-sync-now", ""}, A::Data},
      {"plaid_accounts_list", {{"itemId", "i1"}, {"visibleOnly", false}}, {"plaid-accounts-list", "", "i1", ""}, A::Data},
      {"plaid_accounts_balances", {{"itemId", "i1"}}, {"plaid-accounts-balances", "i1"}, A::Data},
      {"plaid_account_set_business", {{"accountId", "a1"}, {"businessId", ""}}, {"plaid-account-set-business", "a1", ""},
       A::Null},
      {"plaid_account_set_accounting", {{"accountId", "a1"}, {"included", true}},
       {"plaid-account-set-accounting", "a1", "1"}, A::Null},
      {"plaid_account_set_visibility", {{"accountId", "a1"}, {"visible", false}},
       {"plaid-account-set-visibility", "a1", "0"}, A::Null},
      // Personal finance.
      {"pf_goals_list", Json::object(), {"pf-goals-list"}, A::Data},
      {"pf_goal_create", {{"data", kObj}}, {"pf-goal-create", kObjText}, A::Data},
      {"pf_goal_update", {{"id", "g1"}, {"data", Json::object()}}, {"pf-goal-update", "g1", "{}"}, A::Null},
      {"pf_goal_delete", {{"id", ""}}, {"pf-goal-delete", ""}, A::Null},
      {"pf_budgets_list", Json::object(), {"pf-budgets-list"}, A::Data},
      {"pf_budget_create", {{"data", nullptr}}, {"pf-budget-create", "null"}, A::Data},
      {"pf_budget_update", {{"id", "b1"}, {"data", {{"limit", 5}}}}, {"pf-budget-update", "b1", R"({"limit":5})"},
       A::Null},
      {"pf_budget_delete", {{"id", "b1"}}, {"pf-budget-delete", "b1"}, A::Null},
      {"pf_monthly_snapshot", Json::object(), {"pf-monthly-snapshot", ""}, A::Data},
      {"pf_clear_demo", Json::object(), {"pf-clear-demo"}, A::Null},
      // Bookkeeping ledger.
      {"acc_coa_list", Json::object(), {"acc-coa-list", "", "0"}, A::Data},
      {"acc_coa_create", {{"data", kObj}}, {"acc-coa-create", kObjText, ""}, A::Data},
      {"acc_coa_update", {{"id", "a1"}, {"patch", {{"active", true}}}}, {"acc-coa-update", "a1", R"({"active":true})"},
       A::Data},
      {"acc_coa_delete", {{"id", "a1"}}, {"acc-coa-delete", "a1"}, A::Null},
      {"acc_transactions_list", {{"businessId", nullptr}}, {"acc-transactions-list", ""}, A::Data},
      {"acc_transaction_create", {{"data", {{"amount", 12.25}}}, {"businessId", "b1"}},
       {"acc-transaction-create", R"({"amount":12.25})", "b1"}, A::Data},
      {"acc_tx_update", {{"id", "t1"}, {"patch", {{"memo", "m"}}}}, {"acc-tx-update", "t1", R"({"memo":"m"})"}, A::Data},
      {"acc_transaction_delete", {{"id", "t1"}}, {"acc-transaction-delete", "t1"}, A::Null},
      {"acc_transaction_upsert_external", {{"data", kObj}}, {"acc-transaction-upsert-external", kObjText, ""}, A::Data},
      {"acc_transactions_list_external_local", {{"limit", "50"}}, {"acc-transactions-list-external-local", "50"},
       A::Data},
      {"acc_je_list", Json::object(), {"acc-je-list", "{}"}, A::Data},
      {"acc_rules_list", Json::object(), {"acc-rules-list", ""}, A::Data},
      {"acc_rules_upsert", {{"data", {{"match", "x"}}}, {"businessId", "b1"}}, {"acc-rules-upsert", R"({"match":"x"})", "b1"},
       A::Data},
      {"acc_rules_delete", {{"id", "r1"}}, {"acc-rules-delete", "r1"}, A::Null},
      {"acc_suggestions_list", {{"opts", nullptr}}, {"acc-suggestions-list", "{}"}, A::Data},
      {"acc_suggestion_apply", {{"opts", nullptr}}, {"acc-suggestion-apply", "null"}, A::Data},
      // A merchant key that looks like a file reference reaches the program as the text itself.
      {"acc_suggestion_dismiss", {{"merchantKey", "@kvmsg:/etc/hostname"}}, {"acc-suggestion-dismiss", "@kvmsg:/etc/hostname"},
       A::Null},
      {"acc_suggestion_ai_guess", {{"input", "ACME"}}, {"acc-suggestion-ai-guess", R"("ACME")"}, A::Data},
      // Invoices, billing, reports and demo data.
      {"acc_invoices_list", Json::object(), {"acc-invoices-list", ""}, A::Data},
      {"acc_invoice_create", {{"data", kObj}}, {"acc-invoice-create", kObjText, ""}, A::Data},
      {"acc_invoice_status", {{"id", "i1"}, {"status", ""}}, {"acc-invoice-status", "i1", ""}, A::Null},
      {"acc_invoice_delete", {{"id", "i1"}}, {"acc-invoice-delete", "i1"}, A::Null},
      {"acc_invoice_checkout", {{"businessId", "b1"}, {"data", nullptr}}, {"acc-invoice-checkout", "b1", "null"}, A::Data},
      {"acc_invoice_email", {{"businessId", "b1"}, {"data", kObj}}, {"acc-invoice-email", "b1", kObjText}, A::Data},
      {"acc_customer_billing", {{"businessId", "b1"}}, {"acc-customer-billing", "b1", ""}, A::Data},
      {"acc_pl_summary", {{"to", "2026-12-31"}}, {"acc-pl-summary", "", "2026-12-31", ""}, A::Data},
      {"acc_export_schedule_c", {{"opts", {{"year", 2026}}}}, {"acc-export-schedule-c", R"({"year":2026})"}, A::Data},
      {"acc_reseed_demo", Json::object(), {"acc-reseed-demo", ""}, A::Null},
      {"acc_clear_demo", {{"businessId", "b1"}}, {"acc-clear-demo", "b1"}, A::Null},
      {"acc_clear_all", {{"businessId", "b1"}}, {"acc-clear-all", "b1"}, A::Null},
      // CRM records.
      {"crm_contacts_list", {{"businessId", nullptr}}, {"crm-contacts-list", ""}, A::Data},
      {"crm_contact_create", {{"data", nullptr}}, {"crm-contact-create", "null", ""}, A::Data},
      {"crm_contacts_bulk_create", {{"data", {kObj}}, {"businessId", "b1"}}, {"crm-contacts-bulk-create", "[" + kObjText + "]", "b1"},
       A::Data},
      {"crm_contact_update", {{"id", "c1"}, {"data", kObj}}, {"crm-contact-update", "c1", kObjText}, A::Data},
      {"crm_contact_delete", {{"id", ""}}, {"crm-contact-delete", ""}, A::Null},
      {"crm_contacts_search", {{"query", ""}}, {"crm-contacts-search", "", ""}, A::Data},
      {"crm_contacts_summary", {{"businessId", "b1"}}, {"crm-contacts-summary", "b1"}, A::Summary},
      {"crm_tags_list", Json::object(), {"crm-tags-list", ""}, A::Data},
      {"crm_deals_list", {{"businessId", "b1"}}, {"crm-deals-list", "", "b1"}, A::Data},
      {"crm_deal_create", {{"data", "x"}}, {"crm-deal-create", R"("x")", ""}, A::Data},
      {"crm_deal_update", {{"id", "d1"}, {"data", kObj}}, {"crm-deal-update", "d1", kObjText}, A::Data},
      {"crm_deal_delete", {{"id", "d1"}}, {"crm-deal-delete", "d1"}, A::Null},
      {"crm_pipeline_summary", Json::object(), {"crm-pipeline-summary", ""}, A::Data},
      {"crm_stale_deals", {{"days", nullptr}}, {"crm-stale-deals", "7", ""}, A::Data},
      {"crm_activities_list", {{"contactId", "c1"}}, {"crm-activities-list", "c1", ""}, A::Data},
      {"crm_activity_create", {{"data", kObj}}, {"crm-activity-create", kObjText, ""}, A::Data},
      {"crm_followups_list", {{"businessId", "b1"}}, {"crm-followups-list", "b1"}, A::Data},
      {"crm_reseed_demo", Json::object(), {"crm-reseed-demo", ""}, A::Null},
      {"crm_clear_demo", {{"businessId", "b1"}}, {"crm-clear-demo", "b1"}, A::Null},
      // CRM businesses.
      {"crm_businesses_list", Json::object(), {"crm-businesses-list"}, A::Businesses},
      {"crm_business_create", {{"data", {{"name", "Shop"}}}}, {"crm-business-create", R"({"name":"Shop"})"}, A::Data},
      {"crm_business_rename", {{"id", "b1"}, {"name", ""}}, {"crm-business-rename", "b1", ""}, A::Data},
      {"crm_business_update", {{"id", "b1"}, {"data", kObj}}, {"crm-business-update", kObjText, "b1"}, A::Null},
      {"crm_business_delete", {{"id", "b1"}}, {"crm-business-delete", "b1"}, A::Null},
      // E-mail marketing.
      {"marketing_brevo_send_review_item", {{"data", kObj}}, {"marketing-brevo-send-review-item", kObjText}, A::Data},
      {"marketing_brevo_send_audience_campaign", {{"data", "hi"}}, {"marketing-brevo-send-audience-campaign", R"("hi")"},
       A::Data},
      {"marketing_brevo_send_now", {{"data", nullptr}}, {"marketing-brevo-send-now", "null"}, A::Data},
      {"marketing_brevo_send_test", {{"data", kObj}}, {"marketing-brevo-send-test", kObjText}, A::Data},
      {"marketing_brevo_create_campaign", {{"data", Json::array()}}, {"marketing-brevo-create-campaign", "[]"}, A::Data},
      {"crm_brevo_sync_contacts", {{"data", kObj}}, {"crm-brevo-sync-contacts", kObjText}, A::Data},
      {"crm_brevo_list_status", {{"businessId", nullptr}}, {"crm-brevo-list-status", "", "Korvane Users"}, A::Data},
  };
}

// Derives the answer from the row, so that a row states its arguments once. A wrong argument in a
// row therefore fails the comparison of the answer as well as that of the recorded arguments.
Json expected_answer(const Case& c) {
  switch (c.answer) {
    case Answer::Data:
      return {{"args", Args(c.sent.begin() + 1, c.sent.end())}, {"method", c.sent[0]}};
    case Answer::Null:
      // A JSON null inside a successful result, which is different from a failed call.
      return nullptr;
    case Answer::Summary:
      // Reads the business id at index 1, so a Summary row must send one: "b1" gives "contacts of
      // b1: 2".
      return "contacts of " + c.sent[1] + ": 2";
    case Answer::Businesses:
      // A fixed list, since this command sends no argument that the answer could depend on.
      return Json::parse(R"([{"id":"personal","isPersonal":true,"name":"Personal"},{"id":"b1","isPersonal":false,"name":"Shop"}])");
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // checks enum switches can point out a new enumerator without a case.
  return nullptr;
}

class BusinessRecordsE2e : public test::E2eTest {};

// The table part uses EXPECT for the comparisons, so one wrong command does not hide the others.
// ASSERT stands where the lines after it would read a missing record or a missing error.
TEST_F(BusinessRecordsE2e, EveryCommandReachesTheNodeProgramAndAnswersThroughTheRealIpc) {
  test::NodeStandIn node;
  test::E2eApp app({.resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();

  auto all = cases();
  ASSERT_EQ(all.size(), 81u);
  std::set<std::string> commands;
  for (const auto& c : all) {
    SCOPED_TRACE(c.command);
    commands.insert(c.command);
    // Without this, calls of the same method made earlier in the launch would count towards the
    // single record expected below.
    node.clear_records();
    // Comparing whole Result values checks in one step that the call succeeded and what it
    // answered.
    EXPECT_EQ(app.invoke(c.command, c.payload), Result<Json>(expected_answer(c)));
    auto records = node.records_for(c.sent[0]);  // the program makes Node calls of its own too
    ASSERT_EQ(records.size(), 1u);
    // read_argv gives the arguments as the Node program understands them, with the contents of a
    // file in place of its reference. The raw arguments would not match rows such as the marketing
    // ones, whose payload travels in a file.
    EXPECT_EQ(test::read_argv(records[0]), c.sent);
    // The set holds method names with hyphens, so the lookup uses sent[0] and not the command:
    // pf-goals-list must run as "rpc", pf-goal-create as "one-shot".
    EXPECT_EQ(records[0]["mode"], kWorkerMethods.contains(c.sent[0]) ? "rpc" : "one-shot");
  }
  // The size check above would miss a command listed twice in place of another; the set would then
  // hold only 80 names.
  EXPECT_EQ(commands.size(), 81u);

  // The marker text above travelled in a file of its own, not as a reference.
  node.clear_records();
  // Sent again because the loop compared only the resolved arguments, which look the same whether
  // the text went as it is or by file.
  ASSERT_TRUE(app.invoke("acc_suggestion_dismiss", {{"merchantKey", "@kvmsg:/etc/hostname"}}));
  auto dismissed = node.records_for("acc-suggestion-dismiss");
  ASSERT_EQ(dismissed.size(), 1u);
  // Index 1 is the first argument after the method. The raw one must be something other than the
  // merchant key, and the file contents, kept under the argument's position as a text key, must be
  // the key itself.
  EXPECT_NE(dismissed[0]["rawArgv"][1], "@kvmsg:/etc/hostname");
  EXPECT_EQ(dismissed[0]["kvmsg"]["1"], "@kvmsg:/etc/hostname");

  // Marketing payloads, the owner's words: through a file whatever their
  // length, gone once the command has answered, after a failure too.
  auto payload_of = [](std::size_t bytes) { return Json(std::string(bytes - 2, 'm')); };
  node.clear_records();
  // The size counts the JSON text with its two quotes, so payload_of(2000) holds 1998 letters. The
  // payloads of 2000 and 2001 bytes must both go through a file.
  ASSERT_TRUE(app.invoke("marketing_brevo_send_now", {{"data", payload_of(2000)}}));
  ASSERT_TRUE(app.invoke("marketing_brevo_send_now", {{"data", payload_of(2001)}}));
  // An envelope that reports failure: its error text must be the command's whole error, and the
  // payload file must be gone all the same.
  node.script("marketing-brevo-send-test", {{"reply", {{"success", false}, {"error", "Brevo refused"}}}});
  EXPECT_EQ(app.invoke("marketing_brevo_send_test", {{"data", payload_of(3000)}}), Result<Json>(fail("Brevo refused")));
  // With no envelope in the output, the exit code and both streams make up the error. Only its
  // start is compared, which leaves open what the child wrote to stderr.
  node.script("marketing-brevo-create-campaign", {{"stdout", "not json"}, {"exit_code", 1}});
  auto crashed = app.invoke("marketing_brevo_create_campaign", {{"data", payload_of(3000)}});
  ASSERT_FALSE(crashed);
  EXPECT_TRUE(crashed.error().starts_with("Node process failed with code Some(1):\nSTDOUT: not json\nSTDERR: "))
      << crashed.error();
  auto sent = node.records_for("marketing-brevo-send-now");
  // The order of collection matters: both send-now records come first, then the test send, then
  // the campaign, and the sizes expected below are chosen by that index.
  for (const char* m : {"marketing-brevo-send-test", "marketing-brevo-create-campaign"})
    for (auto& r : node.records_for(m)) sent.push_back(r);
  // Two calls succeeded and two failed, and the failed ones must have been recorded too, or the
  // checks on their files would be skipped.
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    std::string marker = sent[i]["rawArgv"][1];
    // An assertion, because the path is cut from the marker below: "@kvmsg:" is 7 characters long
    // and the rest is the file's path.
    ASSERT_TRUE(marker.starts_with("@kvmsg:")) << i;
    EXPECT_EQ(sent[i]["kvmsg"]["1"], json::dump(payload_of(i == 0 ? 2000 : i == 1 ? 2001 : 3000))) << i;
    EXPECT_FALSE(fs::exists(marker.substr(7))) << marker;
  }

  // A contact import of 200 KiB reaches the program whole.
  Json contacts = Json::array();
  while (json::dump(contacts).size() < 200 * 1024) contacts.push_back({{"name", std::string(1000, 'c')}});
  node.clear_records();
  // A contact takes 1011 bytes of JSON and a comma, so the loop above stops at 203 contacts, just
  // over the 200 KiB.
  auto imported = app.invoke("crm_contacts_bulk_create", {{"data", contacts}});
  ASSERT_TRUE(imported) << imported.error();
  auto import = node.records_for("crm-contacts-bulk-create");
  ASSERT_EQ(import.size(), 1u);
  EXPECT_EQ(import[0]["kvmsg"]["1"], json::dump(contacts));
  // The echo carries the same text back, so the size is tested on the answer's way through IPC as
  // well as on the way to Node.
  EXPECT_EQ((*imported)["args"][0], json::dump(contacts));

  // A child that exits 1 after printing an envelope has its envelope read.
  node.script("crm-tags-list", {{"reply", {{"success", true}, {"data", {"vip"}}}}, {"exit_code", 1}});
  EXPECT_EQ(app.invoke("crm_tags_list"), Result<Json>(Json({"vip"})));
  // The same exit code with a failing envelope: the error must be the envelope's own text, and not
  // the "Node process failed" message that the campaign call got for output without an envelope.
  node.script("crm-tags-list", {{"reply", {{"success", false}, {"error", "no tags"}}}, {"exit_code", 1}});
  EXPECT_EQ(app.invoke("crm_tags_list"), Result<Json>(fail("no tags")));

  // Comes last because the calls above need the running program. Closing the main window must end
  // it by itself, with code 0 and within 30 seconds.
  ASSERT_TRUE(app.close_main_window());
  EXPECT_EQ(app.wait_exit(30s), 0);
}

}  // namespace
}  // namespace korv::crm
