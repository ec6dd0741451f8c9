// What each news command sends to the Node program and answers.
#include <gtest/gtest.h>

#include "support/forward_harness.hpp"

namespace korv::news {
void register_commands(CommandTable&);

namespace {
using namespace test::rows;

class NewsRows : public test::RowTable<&register_commands> {};
TEST_P(NewsRows, SendsAndAnswers) { check(); }

INSTANTIATE_TEST_SUITE_P(
    News, NewsRows,
    ::testing::Values(
        RowCase{"list_defaults", "news_list", {{"category", "tech"}}, {"news-list", "tech", "50", ""}, D},
        RowCase{"list_zero", "news_list", {{"category", "tech"}, {"limit", 0}, {"scopeKey", "s"}},
                {"news-list", "tech", "0", "s"}, D},
        RowCase{"list_null_limit", "news_list", {{"category", ""}, {"limit", nullptr}}, {"news-list", "", "50", ""}, D},
        RowCase{"list_negative", "news_list", {{"category", "tech"}, {"limit", -1}}, {},
                wrong_type("news_list", "limit", "invalid value: integer `-1`, expected u32")},
        RowCase{"list_fraction", "news_list", {{"category", "tech"}, {"limit", 2.5}}, {},
                wrong_type("news_list", "limit", "invalid type: floating point `2.5`, expected u32")},
        RowCase{"list_missing_category", "news_list", {{"limit", 5}}, {}, missing_key("news_list", "category")},
        RowCase{"list_all_defaults", "news_list_all", {}, {"news-list-all", "100", ""}, D},
        RowCase{"list_all_given", "news_list_all", {{"limit", 4294967295u}, {"scopeKey", "k"}},
                {"news-list-all", "4294967295", "k"}, D},
        RowCase{"upsert_sorted", "news_upsert", {{"data", {{"b", 12.50}, {"a", {{"d", 1}, {"c", 2}}}}}},
                {"news-upsert", R"({"a":{"c":2,"d":1},"b":12.5})"}, D},
        RowCase{"upsert_null", "news_upsert", {{"data", nullptr}}, {"news-upsert", "null"}, D},
        RowCase{"upsert_missing", "news_upsert", {}, {}, missing_key("news_upsert", "data")},
        RowCase{"prune", "news_prune", {{"ignored", true}}, {"news-prune"}, "null", R"({"success":true})"},
        RowCase{"counts", "news_counts", {}, {"news-counts", ""}, D},
        RowCase{"fetch_article_text", "news_fetch_article_text", {{"url", "https://a.example/x"}},
                {"web-fetch-text", "https://a.example/x"}, R"("body")", R"({"success":true,"data":"body"})"},
        RowCase{"validate_no_headline", "news_validate_article", {{"url", "u"}}, {"news-validate-article", "u", ""}, D},
        RowCase{"validate_headline", "news_validate_article", {{"url", "u"}, {"headline", "h"}},
                {"news-validate-article", "u", "h"}, D},
        RowCase{"resolve_missing_headline", "news_resolve_article", {{"url", "u"}}, {},
                missing_key("news_resolve_article", "headline")},
        RowCase{"resolve", "news_resolve_article", {{"url", "u"}, {"headline", ""}}, {"news-resolve-article", "u", ""},
                D},
        RowCase{"resolve_articles", "news_resolve_articles", {{"data", {{{"url", "u"}}}}},
                {"news-resolve-articles", R"([{"url":"u"}])"}, D},
        RowCase{"fetch_rss_failed", "news_fetch_rss", {{"url", "u"}}, {"news-fetch-rss", "u"}, "ERR:Unknown error",
                R"({"success":false,"error":null})"},
        RowCase{"fetch_rss_error", "news_fetch_rss", {{"url", "u"}}, {"news-fetch-rss", "u"}, "ERR:feed gone",
                R"({"success":false,"error":"feed gone"})"}),
    test::RowCaseName{});

// A reply that is not JSON names the reader's fault; a job that throws
// answers the pool failure, and the next command works.
TEST(NewsReplies, UnreadableReplyAndFailedJob) {
  test::ForwardHarness h({&register_commands});
  h.node().answer_text("not json");
  auto out = test::outcome(h.call("news_prune"));
  EXPECT_TRUE(out.starts_with("ERR:Parse error: ") && out.size() > 17) << out;

  h.node().answer([](const test::NodeCall&) -> Result<std::string> { throw std::runtime_error("boom"); });
  EXPECT_EQ(test::outcome(h.call("news_counts")), "ERR:News worker failed: boom");
  h.node().answer_text(R"({"success":true,"data":[3]})");
  EXPECT_EQ(test::outcome(h.call("news_counts")), "[3]");
}

}  // namespace
}  // namespace korv::news
