// What each CRM command sends to the Node program and answers, case by case.
#include <gtest/gtest.h>

#include "support/forward_harness.hpp"

namespace korv::crm {
// Checks, one table row per case, what a CRM or marketing command passes to the Node program and
// what it answers. A row gives a case name, the command, its JSON payload, the expected argument
// list with the method first, the expected answer and, where the case depends on it, the raw reply
// from the Node side. The groups of rows feed one shared test body, so a new case is a new row and
// not a new test. Rows whose payload is refused have an empty argument list and expect the error
// text for a missing key or a wrong type.
void register_commands(CommandTable&);

namespace {
using namespace test::rows;

// The template argument ties the shared row table to the commands registered here. The rows fix
// how payloads become arguments: an absent or null businessId is sent as "", while an empty
// required id is sent as it is and a null one is refused. For "data", null is a value and is sent
// as the text null. Objects are written with sorted keys, so {"b":1,"a":{"d":1,"c":12.50}} is sent
// as {"a":{"c":12.5,"d":1},"b":1}. Absent or null days become 7, 0 stays 0, 4294967295 passes and
// 4294967296 is refused. An absent listName gets a default, an empty one stays empty.
class CrmRows : public test::RowTable<&register_commands> {};
// One body serves all the groups below, so a failing row is found by its group prefix and its
// name, which gtest needs to be unique within a group. The rows with a reply of their own fix how
// it is read: success must be the boolean true, so "true" as text gives "Unknown error", as does a
// bare string or an error that is not text. An empty error text is kept, giving "ERR:" with
// nothing after it. A successful reply without data answers null for a list, but "" for the
// contact summary, which also turns an object, array or number into "".
TEST_P(CrmRows, SendsAndAnswers) { check(); }

// Contacts, deals and activities.
INSTANTIATE_TEST_SUITE_P(
    Records, CrmRows,
    ::testing::Values(
        RowCase{"contacts_list_absent", "crm_contacts_list", {}, {"crm-contacts-list", ""}, D},
        RowCase{"contacts_list_null", "crm_contacts_list", {{"businessId", nullptr}}, {"crm-contacts-list", ""}, D},
        RowCase{"contacts_list_wrong_type", "crm_contacts_list", {{"businessId", 3}}, {},
                wrong_type("crm_contacts_list", "businessId", "invalid type: integer `3`, expected a string")},
        RowCase{"contact_create_sorted", "crm_contact_create", {{"data", {{"b", 1}, {"a", {{"d", 1}, {"c", 12.50}}}}}},
                {"crm-contact-create", R"({"a":{"c":12.5,"d":1},"b":1})", ""}, D},
        RowCase{"contact_create_null_data", "crm_contact_create", {{"data", nullptr}, {"businessId", "b1"}},
                {"crm-contact-create", "null", "b1"}, D},
        RowCase{"contact_create_missing_data", "crm_contact_create", {{"businessId", "b1"}}, {},
                missing_key("crm_contact_create", "data")},
        RowCase{"contacts_bulk_create", "crm_contacts_bulk_create", {{"data", {{{"name", "A"}}}}},
                {"crm-contacts-bulk-create", R"([{"name":"A"}])", ""}, D},
        RowCase{"contact_update", "crm_contact_update", {{"data", {{"tag", "x"}}}, {"id", "c1"}},
                {"crm-contact-update", "c1", R"({"tag":"x"})"}, D},
        RowCase{"contact_delete_empty_id", "crm_contact_delete", {{"id", ""}}, {"crm-contact-delete", ""}, N},
        RowCase{"contact_delete_null_id", "crm_contact_delete", {{"id", nullptr}}, {},
                wrong_type("crm_contact_delete", "id", kNotString)},
        RowCase{"contacts_search_empty", "crm_contacts_search", {{"query", ""}}, {"crm-contacts-search", "", ""}, D},
        RowCase{"contacts_search_missing", "crm_contacts_search", {{"businessId", "b1"}}, {},
                missing_key("crm_contacts_search", "query")},
        RowCase{"tags_list", "crm_tags_list", {{"businessId", "b1"}}, {"crm-tags-list", "b1"}, D},
        RowCase{"deals_list_business_only", "crm_deals_list", {{"businessId", "b1"}}, {"crm-deals-list", "", "b1"}, D},
        RowCase{"deals_list_contact_only", "crm_deals_list", {{"contactId", "c1"}}, {"crm-deals-list", "c1", ""}, D},
        RowCase{"deal_create", "crm_deal_create", {{"data", {{"value", 12.00}}}}, {"crm-deal-create", R"({"value":12.0})", ""},
                D},
        RowCase{"deal_update", "crm_deal_update", {{"id", "d1"}, {"data", {{"stage", "won"}}}},
                {"crm-deal-update", "d1", R"({"stage":"won"})"}, D},
        RowCase{"deal_delete_answers_null", "crm_deal_delete", {{"id", "d1"}}, {"crm-deal-delete", "d1"}, N},
        RowCase{"pipeline_summary", "crm_pipeline_summary", {}, {"crm-pipeline-summary", ""}, D},
        RowCase{"stale_deals_absent", "crm_stale_deals", {}, {"crm-stale-deals", "7", ""}, D},
        RowCase{"stale_deals_null", "crm_stale_deals", {{"days", nullptr}, {"businessId", "b1"}},
                {"crm-stale-deals", "7", "b1"}, D},
        RowCase{"stale_deals_zero", "crm_stale_deals", {{"days", 0}}, {"crm-stale-deals", "0", ""}, D},
        RowCase{"stale_deals_thirty", "crm_stale_deals", {{"days", 30}}, {"crm-stale-deals", "30", ""}, D},
        RowCase{"stale_deals_largest", "crm_stale_deals", {{"days", 4294967295u}},
                {"crm-stale-deals", "4294967295", ""}, D},
        RowCase{"stale_deals_negative", "crm_stale_deals", {{"days", -1}}, {},
                wrong_type("crm_stale_deals", "days", "invalid value: integer `-1`, expected u32")},
        RowCase{"stale_deals_fraction", "crm_stale_deals", {{"days", 7.5}}, {},
                wrong_type("crm_stale_deals", "days", "invalid type: floating point `7.5`, expected u32")},
        RowCase{"stale_deals_too_large", "crm_stale_deals", {{"days", 4294967296}}, {},
                wrong_type("crm_stale_deals", "days", "invalid value: integer `4294967296`, expected u32")},
        RowCase{"stale_deals_text", "crm_stale_deals", {{"days", "7"}}, {},
                wrong_type("crm_stale_deals", "days", "invalid type: string \"7\", expected u32")},
        RowCase{"activities_list_contact_only", "crm_activities_list", {{"contactId", "c1"}},
                {"crm-activities-list", "c1", ""}, D},
        RowCase{"activities_list_business_only", "crm_activities_list", {{"businessId", "b1"}},
                {"crm-activities-list", "", "b1"}, D},
        RowCase{"activity_create_string", "crm_activity_create", {{"data", "x"}}, {"crm-activity-create", R"("x")", ""},
                D},
        RowCase{"followups_list", "crm_followups_list", {{"businessId", "b1"}}, {"crm-followups-list", "b1"}, D},
        RowCase{"reseed_demo_answers_null", "crm_reseed_demo", {}, {"crm-reseed-demo", ""}, N},
        RowCase{"clear_demo_answers_null", "crm_clear_demo", {{"businessId", "b1"}}, {"crm-clear-demo", "b1"}, N},
        RowCase{"list_without_data", "crm_tags_list", {}, {"crm-tags-list", ""}, N, R"({"success":true})"},
        RowCase{"node_error", "crm_deal_create", {{"data", 1}}, {"crm-deal-create", "1", ""}, "ERR:no such pipeline",
                R"({"success":false,"error":"no such pipeline"})"}),
    test::RowCaseName{});

// The contact summary answers a text.
INSTANTIATE_TEST_SUITE_P(
    Summary, CrmRows,
    ::testing::Values(
        RowCase{"text", "crm_contacts_summary", {}, {"crm-contacts-summary", ""}, R"("12 contacts, 3 leads")",
                R"({"success":true,"data":"12 contacts, 3 leads"})"},
        RowCase{"object", "crm_contacts_summary", {{"businessId", "b1"}}, {"crm-contacts-summary", "b1"}, R"("")",
                R"({"success":true,"data":{"text":"x"}})"},
        RowCase{"array", "crm_contacts_summary", {}, {"crm-contacts-summary", ""}, R"("")",
                R"({"success":true,"data":["x"]})"},
        RowCase{"number", "crm_contacts_summary", {}, {"crm-contacts-summary", ""}, R"("")",
                R"({"success":true,"data":3})"},
        RowCase{"null", "crm_contacts_summary", {}, {"crm-contacts-summary", ""}, R"("")",
                R"({"success":true,"data":null})"},
        RowCase{"missing", "crm_contacts_summary", {}, {"crm-contacts-summary", ""}, R"("")", R"({"success":true})"},
        RowCase{"failed_without_error", "crm_contacts_summary", {}, {"crm-contacts-summary", ""},
                "ERR:Unknown error", R"({"success":false,"data":"x"})"},
        RowCase{"failed_error_not_text", "crm_contacts_summary", {}, {"crm-contacts-summary", ""},
                "ERR:Unknown error", R"({"success":false,"error":5})"},
        RowCase{"bare_string_reply", "crm_contacts_summary", {}, {"crm-contacts-summary", ""}, "ERR:Unknown error",
                R"("summary")"},
        RowCase{"success_as_text", "crm_contacts_summary", {}, {"crm-contacts-summary", ""}, "ERR:Unknown error",
                R"({"success":"true","data":"x"})"},
        RowCase{"empty_error", "crm_contacts_summary", {}, {"crm-contacts-summary", ""}, "ERR:",
                R"({"success":false,"error":""})"}),
    test::RowCaseName{});

// CRM businesses.
INSTANTIATE_TEST_SUITE_P(
    Businesses, CrmRows,
    ::testing::Values(
        RowCase{"list", "crm_businesses_list", {{"ignored", 1}}, {"crm-businesses-list"},
                R"([{"id":"b1","isPersonal":true,"name":"Me"}])",
                R"({"success":true,"data":[{"name":"Me","id":"b1","isPersonal":true}]})"},
        RowCase{"list_error", "crm_businesses_list", {}, {"crm-businesses-list"}, "ERR:Unknown error",
                R"({"success":false})"},
        RowCase{"create", "crm_business_create", {{"data", {{"name", "Shop"}}}},
                {"crm-business-create", R"({"name":"Shop"})"}, D},
        RowCase{"create_missing_data", "crm_business_create", {}, {}, missing_key("crm_business_create", "data")},
        RowCase{"rename_empty_name", "crm_business_rename", {{"id", "b1"}, {"name", ""}},
                {"crm-business-rename", "b1", ""}, D},
        RowCase{"rename_missing_name", "crm_business_rename", {{"id", "b1"}}, {},
                missing_key("crm_business_rename", "name")},
        RowCase{"update_sends_data_first", "crm_business_update", {{"id", "b1"}, {"data", {{"z", 1}, {"a", 2}}}},
                {"crm-business-update", R"({"a":2,"z":1})", "b1"}, N},
        RowCase{"update_missing_id", "crm_business_update", {{"data", 1}}, {}, missing_key("crm_business_update", "id")},
        RowCase{"delete_answers_null", "crm_business_delete", {{"id", "b1"}}, {"crm-business-delete", "b1"}, N}),
    test::RowCaseName{});

// E-mail marketing (the spill of long payloads is shown end to end).
INSTANTIATE_TEST_SUITE_P(
    Marketing, CrmRows,
    ::testing::Values(
        RowCase{"send_review_item", "marketing_brevo_send_review_item", {{"data", {{"itemId", "i1"}}}},
                {"marketing-brevo-send-review-item", R"({"itemId":"i1"})"}, D},
        RowCase{"send_audience_campaign", "marketing_brevo_send_audience_campaign", {{"data", {{"b", 1}, {"a", 1}}}},
                {"marketing-brevo-send-audience-campaign", R"({"a":1,"b":1})"}, D},
        RowCase{"send_now_string", "marketing_brevo_send_now", {{"data", "hi"}}, {"marketing-brevo-send-now", R"("hi")"},
                D},
        RowCase{"send_test_null", "marketing_brevo_send_test", {{"data", nullptr}}, {"marketing-brevo-send-test", "null"},
                D},
        RowCase{"create_campaign_missing", "marketing_brevo_create_campaign", {}, {},
                missing_key("marketing_brevo_create_campaign", "data")},
        RowCase{"create_campaign_without_data", "marketing_brevo_create_campaign", {{"data", Json::array()}},
                {"marketing-brevo-create-campaign", "[]"}, N, R"({"success":true})"},
        RowCase{"sync_contacts_error", "crm_brevo_sync_contacts", {{"data", {{"all", true}}}},
                {"crm-brevo-sync-contacts", R"({"all":true})"}, "ERR:Brevo key missing",
                R"({"success":false,"error":"Brevo key missing"})"},
        RowCase{"list_status_absent", "crm_brevo_list_status", {}, {"crm-brevo-list-status", "", "Korvane Users"}, D},
        RowCase{"list_status_empty_name", "crm_brevo_list_status", {{"listName", ""}},
                {"crm-brevo-list-status", "", ""}, D},
        RowCase{"list_status_null_business", "crm_brevo_list_status", {{"businessId", nullptr}, {"listName", "VIP"}},
                {"crm-brevo-list-status", "", "VIP"}, D},
        RowCase{"list_status_wrong_type", "crm_brevo_list_status", {{"listName", false}}, {},
                wrong_type("crm_brevo_list_status", "listName", "invalid type: boolean `false`, expected a string")}),
    test::RowCaseName{});

}  // namespace
}  // namespace korv::crm
