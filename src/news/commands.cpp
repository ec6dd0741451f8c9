// News center: every command forwards one Node method, whose call waits on
// the task pool so no runtime worker is held while the Node child runs.
#include "dispatch/command_table.hpp"
#include "forward/forward.hpp"

namespace korv::news {

void register_commands(CommandTable& t) {
  using namespace forward;
  constexpr std::string_view kFailed = "News worker failed: {}";
  // The Node program keeps the news; the article and feed fetches read the
  // web, nothing of ours.
  register_rows(t, {
      Row{"news_list", "news-list", {text("category"), opt_u32("limit", "50"), opt_text("scopeKey")}, answer_data,
          reads_records}
          .on_pool(kFailed),
      Row{"news_list_all", "news-list-all", {opt_u32("limit", "100"), opt_text("scopeKey")}, answer_data,
          reads_records}
          .on_pool(kFailed),
      Row{"news_upsert", "news-upsert", {json_value("data")}, answer_data, changes_records}.on_pool(kFailed),
      Row{"news_prune", "news-prune", {}, answer_data, changes_records}.on_pool(kFailed),
      Row{"news_counts", "news-counts", {opt_text("scopeKey")}, answer_data, reads_records}.on_pool(kFailed),
      Row{"news_fetch_article_text", "web-fetch-text", {text("url")}, answer_data, reads_no_records}.on_pool(kFailed),
      Row{"news_validate_article", "news-validate-article", {text("url"), opt_text("headline")}, answer_data,
          reads_no_records}
          .on_pool(kFailed),
      Row{"news_resolve_article", "news-resolve-article", {text("url"), text("headline")}, answer_data,
          reads_no_records}
          .on_pool(kFailed),
      Row{"news_resolve_articles", "news-resolve-articles", {json_value("data")}, answer_data, reads_no_records}
          .on_pool(kFailed),
      Row{"news_fetch_rss", "news-fetch-rss", {text("url")}, answer_data, reads_no_records}.on_pool(kFailed),
  });
}

}  // namespace korv::news
