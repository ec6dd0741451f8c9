// Bank links, personal finance, the bookkeeping ledger, invoices, reports and
// demo data: every command forwards one Node method (forward/forward.hpp).
#include "dispatch/command_table.hpp"
#include "forward/forward.hpp"

namespace korv::accounting {

void register_commands(CommandTable& t) {
  using namespace forward;
  // The export's options may name a file of the user's to write.
  constexpr RowTouches kExportTouches{Store::Records, Store::UserFiles, true};
  register_rows(t, {
      // Bank links.
      {"plaid_link_token_create", "plaid-link-token-create", {opt_text("businessId", "default")}, answer_data,
       changes_records},
      {"plaid_public_token_exchange", "plaid-public-token-exchange",
       {text("publicToken").secret_text(), json_value("metadata"), opt_text("businessId")}, answer_data,
        changes_records},
      {"plaid_items_list", "plaid-items-list", {opt_text("businessId")}, answer_data, reads_records},
      {"plaid_item_remove", "plaid-item-remove", {text("itemId")}, answer_null, changes_records},
      {"plaid_sync_now", "plaid-sync-now", {opt_text("itemId")}, answer_data, changes_records},
      {"plaid_accounts_list", "plaid-accounts-list",
       {opt_text("businessId"), opt_text("itemId"), opt_bool("visibleOnly", "")}, answer_data, reads_records},
      {"plaid_accounts_balances", "plaid-accounts-balances", {text("itemId")}, answer_data, changes_records},
      {"plaid_account_set_business", "plaid-account-set-business", {text("accountId"), text("businessId")},
       answer_null, changes_records},
      {"plaid_account_set_accounting", "plaid-account-set-accounting", {text("accountId"), boolean("included")},
       answer_null, changes_records},
      {"plaid_account_set_visibility", "plaid-account-set-visibility", {text("accountId"), boolean("visible")},
       answer_null, changes_records},

      // Personal finance.
      {"pf_goals_list", "pf-goals-list", {}, answer_data, reads_records},
      {"pf_goal_create", "pf-goal-create", {json_value("data")}, answer_data, changes_records},
      {"pf_goal_update", "pf-goal-update", {text("id"), json_value("data")}, answer_null, changes_records},
      {"pf_goal_delete", "pf-goal-delete", {text("id")}, answer_null, changes_records},
      {"pf_budgets_list", "pf-budgets-list", {}, answer_data, reads_records},
      {"pf_budget_create", "pf-budget-create", {json_value("data")}, answer_data, changes_records},
      {"pf_budget_update", "pf-budget-update", {text("id"), json_value("data")}, answer_null, changes_records},
      {"pf_budget_delete", "pf-budget-delete", {text("id")}, answer_null, changes_records},
      {"pf_monthly_snapshot", "pf-monthly-snapshot", {opt_text("month")}, answer_data, changes_records},
      {"pf_clear_demo", "pf-clear-demo", {}, answer_null, changes_records},

      // Bookkeeping ledger.
      {"acc_coa_list", "acc-coa-list", {opt_text("businessId"), opt_bool("activeOnly")}, answer_data, reads_records},
      {"acc_coa_create", "acc-coa-create", {json_value("data"), opt_text("businessId")}, answer_data, changes_records},
      {"acc_coa_update", "acc-coa-update", {text("id"), json_value("patch")}, answer_data, changes_records},
      {"acc_coa_delete", "acc-coa-delete", {text("id")}, answer_null, changes_records},
      {"acc_transactions_list", "acc-transactions-list", {opt_text("businessId")}, answer_data, reads_records},
      {"acc_transaction_create", "acc-transaction-create", {json_value("data"), opt_text("businessId")},
       answer_data, changes_records},
      {"acc_tx_update", "acc-tx-update", {text("id"), json_value("patch")}, answer_data, changes_records},
      {"acc_transaction_delete", "acc-transaction-delete", {text("id")}, answer_null, changes_records},
      {"acc_transaction_upsert_external", "acc-transaction-upsert-external",
       {json_value("data"), opt_text("businessId")}, answer_data, changes_records},
      {"acc_transactions_list_external_local", "acc-transactions-list-external-local", {opt_text("limit")},
       answer_data, reads_records},
      {"acc_je_list", "acc-je-list", {opt_json("filter", "{}")}, answer_data, reads_records},
      {"acc_rules_list", "acc-rules-list", {opt_text("businessId")}, answer_data, reads_records},
      {"acc_rules_upsert", "acc-rules-upsert", {json_value("data"), opt_text("businessId")}, answer_data,
       changes_records},
      {"acc_rules_delete", "acc-rules-delete", {text("id")}, answer_null, changes_records},
      {"acc_suggestions_list", "acc-suggestions-list", {opt_json("opts", "{}")}, answer_data, reads_records},
      {"acc_suggestion_apply", "acc-suggestion-apply", {json_value("opts")}, answer_data, changes_records},
      {"acc_suggestion_dismiss", "acc-suggestion-dismiss", {text("merchantKey")}, answer_null, changes_records},
      {"acc_suggestion_ai_guess", "acc-suggestion-ai-guess", {json_value("input")}, answer_data, reads_records},

      // Invoices, billing, reports and demo data.
      {"acc_invoices_list", "acc-invoices-list", {opt_text("businessId")}, answer_data, reads_records},
      {"acc_invoice_create", "acc-invoice-create", {json_value("data"), opt_text("businessId")}, answer_data,
       changes_records},
      {"acc_invoice_status", "acc-invoice-status", {text("id"), text("status")}, answer_null, changes_records},
      {"acc_invoice_delete", "acc-invoice-delete", {text("id")}, answer_null, changes_records},
      {"acc_invoice_checkout", "acc-invoice-checkout", {text("businessId"), json_value("data")}, answer_data,
       changes_records},
      {"acc_invoice_email", "acc-invoice-email", {text("businessId"), json_value("data")}, answer_data,
       changes_records},
      {"acc_customer_billing", "acc-customer-billing", {text("businessId"), opt_json("data", "")}, answer_data,
       changes_records},
      {"acc_pl_summary", "acc-pl-summary", {opt_text("from"), opt_text("to"), opt_text("businessId")},
       answer_data, reads_records},
      {"acc_export_schedule_c", "acc-export-schedule-c", {json_value("opts")}, answer_data, kExportTouches},
      {"acc_reseed_demo", "acc-reseed-demo", {opt_text("businessId")}, answer_null, changes_records},
      {"acc_clear_demo", "acc-clear-demo", {opt_text("businessId")}, answer_null, changes_records},
      {"acc_clear_all", "acc-clear-all", {text("businessId")}, answer_null, changes_records},
  });
}

}  // namespace korv::accounting
