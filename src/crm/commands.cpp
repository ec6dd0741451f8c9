// CRM contacts, deals and activities, CRM businesses and e-mail marketing:
// every command forwards one Node method (forward/forward.hpp).
#include "dispatch/command_table.hpp"
#include "forward/forward.hpp"

namespace korv::crm {

void register_commands(CommandTable& t) {
  using namespace forward;
  register_rows(t, {
      // Contacts, deals and activities.
      {"crm_contacts_list", "crm-contacts-list", {opt_text("businessId")}, answer_data, reads_records},
      {"crm_contact_create", "crm-contact-create", {json_value("data"), opt_text("businessId")}, answer_data,
       changes_records},
      {"crm_contacts_bulk_create", "crm-contacts-bulk-create", {json_value("data"), opt_text("businessId")},
       answer_data, changes_records},
      {"crm_contact_update", "crm-contact-update", {text("id"), json_value("data")}, answer_data, changes_records},
      {"crm_contact_delete", "crm-contact-delete", {text("id")}, answer_null, changes_records},
      {"crm_contacts_search", "crm-contacts-search", {text("query"), opt_text("businessId")}, answer_data,
       reads_records},
      {"crm_contacts_summary", "crm-contacts-summary", {opt_text("businessId")}, answer_text, reads_records},
      {"crm_tags_list", "crm-tags-list", {opt_text("businessId")}, answer_data, reads_records},
      {"crm_deals_list", "crm-deals-list", {opt_text("contactId"), opt_text("businessId")}, answer_data, reads_records},
      {"crm_deal_create", "crm-deal-create", {json_value("data"), opt_text("businessId")}, answer_data,
       changes_records},
      {"crm_deal_update", "crm-deal-update", {text("id"), json_value("data")}, answer_data, changes_records},
      {"crm_deal_delete", "crm-deal-delete", {text("id")}, answer_null, changes_records},
      {"crm_pipeline_summary", "crm-pipeline-summary", {opt_text("businessId")}, answer_data, reads_records},
      {"crm_stale_deals", "crm-stale-deals", {opt_u32("days", "7"), opt_text("businessId")}, answer_data,
       reads_records},
      {"crm_activities_list", "crm-activities-list", {opt_text("contactId"), opt_text("businessId")}, answer_data,
       reads_records},
      {"crm_activity_create", "crm-activity-create", {json_value("data"), opt_text("businessId")}, answer_data,
       changes_records},
      {"crm_followups_list", "crm-followups-list", {opt_text("businessId")}, answer_data, reads_records},
      {"crm_reseed_demo", "crm-reseed-demo", {opt_text("businessId")}, answer_null, changes_records},
      {"crm_clear_demo", "crm-clear-demo", {opt_text("businessId")}, answer_null, changes_records},

      // Businesses: the Node program's own records (the program's business
      // list, businesses.json, is ours alone). The list waits on the task
      // pool; its Node child has 30 s.
      Row{"crm_businesses_list", "crm-businesses-list", {}, answer_data, reads_records}.on_pool(
          "Business list worker failed: {}"),
      {"crm_business_create", "crm-business-create", {json_value("data")}, answer_data, changes_records},
      {"crm_business_rename", "crm-business-rename", {text("id"), text("name")}, answer_data, changes_records},
      Row{"crm_business_update", "crm-business-update", {text("id"), json_value("data")}, answer_null,
          changes_records}
          .send_order({1, 0}),
      {"crm_business_delete", "crm-business-delete", {text("id")}, answer_null, changes_records},

      // E-mail marketing: the payloads travel through a file past 2000 bytes.
      {"marketing_brevo_send_review_item", "marketing-brevo-send-review-item", {json_value("data").spilled()},
       answer_data, changes_records},
      {"marketing_brevo_send_audience_campaign", "marketing-brevo-send-audience-campaign",
       {json_value("data").spilled()}, answer_data, changes_records},
      {"marketing_brevo_send_now", "marketing-brevo-send-now", {json_value("data").spilled()}, answer_data,
       changes_records},
      {"marketing_brevo_send_test", "marketing-brevo-send-test", {json_value("data").spilled()}, answer_data,
       changes_records},
      {"marketing_brevo_create_campaign", "marketing-brevo-create-campaign", {json_value("data").spilled()},
       answer_data, changes_records},
      {"crm_brevo_sync_contacts", "crm-brevo-sync-contacts", {json_value("data").spilled()}, answer_data,
       changes_records},
      {"crm_brevo_list_status", "crm-brevo-list-status",
       {opt_text("businessId"), opt_text("listName", "Korvane Users")}, answer_data, reads_records},
  });
}

}  // namespace korv::crm
