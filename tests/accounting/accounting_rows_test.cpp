// What each accounting command sends to the Node program and answers, case by case.
#include <gtest/gtest.h>

#include "support/forward_harness.hpp"

namespace korv::accounting {
void register_commands(CommandTable&);

namespace {
using namespace test::rows;

const std::string kWithData = R"({"success":true,"data":{"removed":true}})";

class AccountingRows : public test::RowTable<&register_commands> {};
TEST_P(AccountingRows, SendsAndAnswers) { check(); }

INSTANTIATE_TEST_SUITE_P(
    BankLinks, AccountingRows,
    ::testing::Values(
        RowCase{"link_token_default", "plaid_link_token_create", {}, {"plaid-link-token-create", "default"}, D},
        RowCase{"link_token_null", "plaid_link_token_create", {{"businessId", nullptr}},
                {"plaid-link-token-create", "default"}, D},
        RowCase{"link_token_empty", "plaid_link_token_create", {{"businessId", ""}}, {"plaid-link-token-create", ""}, D},
        RowCase{"exchange_sorted", "plaid_public_token_exchange",
                {{"publicToken", "pt"}, {"metadata", {{"b", 1}, {"a", {{"x", 1.50}}}}}},
                {"plaid-public-token-exchange", "pt", R"({"a":{"x":1.5},"b":1})", ""}, D},
        RowCase{"exchange_missing_metadata", "plaid_public_token_exchange", {{"publicToken", "pt"}}, {},
                missing_key("plaid_public_token_exchange", "metadata")},
        RowCase{"items_list", "plaid_items_list", {}, {"plaid-items-list", ""}, D},
        RowCase{"item_remove_answers_null", "plaid_item_remove", {{"itemId", "i1"}}, {"plaid-item-remove", "i1"}, N,
                kWithData},
        RowCase{"item_remove_missing", "plaid_item_remove", {}, {}, missing_key("plaid_item_remove", "itemId")},
        RowCase{"sync_now_absent", "plaid_sync_now", {}, {"plaid-sync-now", ""}, D},
        RowCase{"accounts_list_visible_false", "plaid_accounts_list", {{"visibleOnly", false}},
                {"plaid-accounts-list", "", "", ""}, D},
        RowCase{"accounts_list_absent", "plaid_accounts_list", {}, {"plaid-accounts-list", "", "", ""}, D},
        RowCase{"accounts_list_item_only", "plaid_accounts_list", {{"itemId", "i1"}, {"visibleOnly", true}},
                {"plaid-accounts-list", "", "i1", "1"}, D},
        RowCase{"accounts_balances", "plaid_accounts_balances", {{"itemId", "i1"}}, {"plaid-accounts-balances", "i1"},
                D},
        RowCase{"set_business", "plaid_account_set_business", {{"accountId", "a1"}, {"businessId", "b1"}},
                {"plaid-account-set-business", "a1", "b1"}, N, kWithData},
        RowCase{"set_accounting_true", "plaid_account_set_accounting", {{"accountId", "a1"}, {"included", true}},
                {"plaid-account-set-accounting", "a1", "1"}, N},
        RowCase{"set_accounting_missing_flag", "plaid_account_set_accounting", {{"accountId", "a1"}}, {},
                missing_key("plaid_account_set_accounting", "included")},
        RowCase{"set_visibility_false", "plaid_account_set_visibility", {{"accountId", "a1"}, {"visible", false}},
                {"plaid-account-set-visibility", "a1", "0"}, N},
        RowCase{"set_visibility_not_boolean", "plaid_account_set_visibility", {{"accountId", "a1"}, {"visible", 0}},
                {}, wrong_type("plaid_account_set_visibility", "visible", "invalid type: integer `0`, expected a boolean")}),
    test::RowCaseName{});

INSTANTIATE_TEST_SUITE_P(
    PersonalFinance, AccountingRows,
    ::testing::Values(
        RowCase{"goals_list_ignores_arguments", "pf_goals_list", {{"id", "x"}}, {"pf-goals-list"}, D},
        RowCase{"goal_create", "pf_goal_create", {{"data", {{"target", 100}}}}, {"pf-goal-create", R"({"target":100})"},
                D},
        RowCase{"goal_update_empty_object", "pf_goal_update", {{"id", "g1"}, {"data", Json::object()}},
                {"pf-goal-update", "g1", "{}"}, N, kWithData},
        RowCase{"goal_delete_empty_id", "pf_goal_delete", {{"id", ""}}, {"pf-goal-delete", ""}, N},
        RowCase{"goal_delete_missing", "pf_goal_delete", {}, {}, missing_key("pf_goal_delete", "id")},
        RowCase{"budgets_list", "pf_budgets_list", {}, {"pf-budgets-list"}, D},
        RowCase{"budget_create_null", "pf_budget_create", {{"data", nullptr}}, {"pf-budget-create", "null"}, D},
        RowCase{"budget_update", "pf_budget_update", {{"id", "b1"}, {"data", {{"limit", 5}}}},
                {"pf-budget-update", "b1", R"({"limit":5})"}, N},
        RowCase{"budget_delete", "pf_budget_delete", {{"id", "b1"}}, {"pf-budget-delete", "b1"}, N, kWithData},
        RowCase{"snapshot_absent", "pf_monthly_snapshot", {}, {"pf-monthly-snapshot", ""}, D},
        RowCase{"snapshot_empty", "pf_monthly_snapshot", {{"month", ""}}, {"pf-monthly-snapshot", ""}, D},
        RowCase{"snapshot_month", "pf_monthly_snapshot", {{"month", "2026-11"}}, {"pf-monthly-snapshot", "2026-11"},
                D},
        RowCase{"clear_demo", "pf_clear_demo", {{"businessId", "ignored"}}, {"pf-clear-demo"}, N, kWithData}),
    test::RowCaseName{});

INSTANTIATE_TEST_SUITE_P(
    Ledger, AccountingRows,
    ::testing::Values(
        RowCase{"coa_list_absent", "acc_coa_list", {}, {"acc-coa-list", "", "0"}, D},
        RowCase{"coa_list_active", "acc_coa_list", {{"activeOnly", true}}, {"acc-coa-list", "", "1"}, D},
        RowCase{"coa_list_inactive", "acc_coa_list", {{"businessId", "b1"}, {"activeOnly", false}},
                {"acc-coa-list", "b1", "0"}, D},
        RowCase{"coa_list_flag_not_boolean", "acc_coa_list", {{"activeOnly", "yes"}}, {},
                wrong_type("acc_coa_list", "activeOnly", "invalid type: string \"yes\", expected a boolean")},
        RowCase{"coa_create", "acc_coa_create", {{"data", {{"name", "Cash"}, {"code", 1000}}}},
                {"acc-coa-create", R"({"code":1000,"name":"Cash"})", ""}, D},
        RowCase{"coa_update", "acc_coa_update", {{"id", "a1"}, {"patch", {{"active", false}}}},
                {"acc-coa-update", "a1", R"({"active":false})"}, D},
        RowCase{"coa_update_missing_patch", "acc_coa_update", {{"id", "a1"}}, {},
                missing_key("acc_coa_update", "patch")},
        RowCase{"coa_delete_empty_id", "acc_coa_delete", {{"id", ""}}, {"acc-coa-delete", ""}, N, kWithData},
        RowCase{"coa_delete_null_id", "acc_coa_delete", {{"id", nullptr}}, {},
                wrong_type("acc_coa_delete", "id", "invalid type: null, expected a string")},
        RowCase{"transactions_list", "acc_transactions_list", {{"businessId", nullptr}}, {"acc-transactions-list", ""},
                D},
        RowCase{"transaction_create_amounts", "acc_transaction_create",
                {{"data", {{"amount", 12.50}, {"fee", 12.00}, {"count", 12}}}, {"businessId", "b1"}},
                {"acc-transaction-create", R"({"amount":12.5,"count":12,"fee":12.0})", "b1"}, D},
        RowCase{"tx_update", "acc_tx_update", {{"patch", {{"memo", "m"}}}, {"id", "t1"}},
                {"acc-tx-update", "t1", R"({"memo":"m"})"}, D},
        RowCase{"transaction_delete", "acc_transaction_delete", {{"id", "t1"}}, {"acc-transaction-delete", "t1"}, N},
        RowCase{"upsert_external", "acc_transaction_upsert_external", {{"data", {{"z", {{"y", 1}, {"x", 2}}}}}},
                {"acc-transaction-upsert-external", R"({"z":{"x":2,"y":1}})", ""}, D},
        RowCase{"external_local_limit_text", "acc_transactions_list_external_local", {{"limit", "50"}},
                {"acc-transactions-list-external-local", "50"}, D},
        RowCase{"external_local_limit_absent", "acc_transactions_list_external_local", {},
                {"acc-transactions-list-external-local", ""}, D},
        RowCase{"external_local_limit_number", "acc_transactions_list_external_local", {{"limit", 50}}, {},
                wrong_type("acc_transactions_list_external_local", "limit",
                           "invalid type: integer `50`, expected a string")},
        RowCase{"je_list_absent", "acc_je_list", {}, {"acc-je-list", "{}"}, D},
        RowCase{"je_list_null", "acc_je_list", {{"filter", nullptr}}, {"acc-je-list", "{}"}, D},
        RowCase{"je_list_filter", "acc_je_list", {{"filter", {{"to", "b"}, {"from", "a"}}}},
                {"acc-je-list", R"({"from":"a","to":"b"})"}, D},
        RowCase{"rules_list", "acc_rules_list", {{"businessId", "b1"}}, {"acc-rules-list", "b1"}, D},
        RowCase{"rules_upsert", "acc_rules_upsert", {{"data", {{"match", "x"}}}}, {"acc-rules-upsert", R"({"match":"x"})", ""},
                D},
        RowCase{"rules_delete", "acc_rules_delete", {{"id", "r1"}}, {"acc-rules-delete", "r1"}, N, kWithData},
        RowCase{"suggestions_list_absent", "acc_suggestions_list", {}, {"acc-suggestions-list", "{}"}, D},
        RowCase{"suggestions_list_null", "acc_suggestions_list", {{"opts", nullptr}}, {"acc-suggestions-list", "{}"}, D},
        RowCase{"suggestion_apply_null", "acc_suggestion_apply", {{"opts", nullptr}}, {"acc-suggestion-apply", "null"},
                D},
        RowCase{"suggestion_apply_missing", "acc_suggestion_apply", {}, {}, missing_key("acc_suggestion_apply", "opts")},
        RowCase{"suggestion_dismiss", "acc_suggestion_dismiss", {{"merchantKey", "ACME"}},
                {"acc-suggestion-dismiss", "ACME"}, N, kWithData},
        RowCase{"suggestion_ai_guess", "acc_suggestion_ai_guess", {{"input", {{"merchant", "ACME"}}}},
                {"acc-suggestion-ai-guess", R"({"merchant":"ACME"})"}, D},
        RowCase{"suggestion_ai_guess_missing", "acc_suggestion_ai_guess", {}, {},
                missing_key("acc_suggestion_ai_guess", "input")}),
    test::RowCaseName{});

INSTANTIATE_TEST_SUITE_P(
    Invoices, AccountingRows,
    ::testing::Values(
        RowCase{"invoices_list", "acc_invoices_list", {}, {"acc-invoices-list", ""}, D},
        RowCase{"invoice_create_no_business", "acc_invoice_create", {{"data", {{"total", 10}}}},
                {"acc-invoice-create", R"({"total":10})", ""}, D},
        RowCase{"invoice_status_empty", "acc_invoice_status", {{"id", "i1"}, {"status", ""}},
                {"acc-invoice-status", "i1", ""}, N, kWithData},
        RowCase{"invoice_status_missing", "acc_invoice_status", {{"id", "i1"}}, {},
                missing_key("acc_invoice_status", "status")},
        RowCase{"invoice_delete", "acc_invoice_delete", {{"id", "i1"}}, {"acc-invoice-delete", "i1"}, N, kWithData},
        RowCase{"checkout_null_data", "acc_invoice_checkout", {{"businessId", "b1"}, {"data", nullptr}},
                {"acc-invoice-checkout", "b1", "null"}, D},
        RowCase{"checkout_missing_business", "acc_invoice_checkout", {{"data", 1}}, {},
                missing_key("acc_invoice_checkout", "businessId")},
        RowCase{"invoice_email", "acc_invoice_email", {{"data", {{"to", "a@b"}}}, {"businessId", "b1"}},
                {"acc-invoice-email", "b1", R"({"to":"a@b"})"}, D},
        RowCase{"billing_absent_data", "acc_customer_billing", {{"businessId", "b1"}},
                {"acc-customer-billing", "b1", ""}, D},
        RowCase{"billing_null_data", "acc_customer_billing", {{"businessId", "b1"}, {"data", nullptr}},
                {"acc-customer-billing", "b1", ""}, D},
        RowCase{"billing_empty_object", "acc_customer_billing", {{"businessId", "b1"}, {"data", Json::object()}},
                {"acc-customer-billing", "b1", "{}"}, D},
        RowCase{"pl_summary_absent", "acc_pl_summary", {}, {"acc-pl-summary", "", "", ""}, D},
        RowCase{"pl_summary_to_only", "acc_pl_summary", {{"to", "2026-12-31"}}, {"acc-pl-summary", "", "2026-12-31", ""},
                D},
        RowCase{"export_schedule_c", "acc_export_schedule_c", {{"opts", {{"year", 2026}}}},
                {"acc-export-schedule-c", R"({"year":2026})"}, D},
        RowCase{"reseed_demo", "acc_reseed_demo", {}, {"acc-reseed-demo", ""}, N, kWithData},
        RowCase{"clear_demo", "acc_clear_demo", {}, {"acc-clear-demo", ""}, N, kWithData},
        RowCase{"clear_all", "acc_clear_all", {{"businessId", "b1"}}, {"acc-clear-all", "b1"}, N, kWithData},
        RowCase{"clear_all_missing", "acc_clear_all", {}, {}, missing_key("acc_clear_all", "businessId")},
        RowCase{"node_error_unchanged", "acc_pl_summary", {}, {"acc-pl-summary", "", "", ""}, "ERR:Books locked",
                R"({"success":false,"error":"Books locked"})"},
        RowCase{"reply_not_json", "acc_invoice_delete", {{"id", "i1"}}, {"acc-invoice-delete", "i1"},
                "ERR:Parse error: expected value at line 1 column 1", "warn: slow\n"}),
    test::RowCaseName{});

}  // namespace
}  // namespace korv::accounting
