// Every social, community, media, tool-proxy and news command through the
// real program, its real IPC and the stand-in Node program, in one launch;
// then the counters, X posting and podcast browsing against a loopback server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "support/e2e_test.hpp"
#include "support/https_server.hpp"
#include "support/node_stand_in/node_stand_in.hpp"

namespace korv::social {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

struct Case {
  std::string command;
  Json payload;
  Args sent;  // method first
  bool boolean = false;  // answers whether `data` is true
};

std::vector<Case> cases() {
  return {
      {"social_posts_compose", {{"requestJson", R"({"b":1,"a":2})"}}, {"social-posts-compose", R"({"b":1,"a":2})"}},
      {"social_posts_send_now", {{"id", "p1"}}, {"social-posts-send-now", "p1"}, true},
      {"social_posts_cancel", {{"id", "p1"}}, {"social-posts-cancel", "p1"}, true},
      {"social_posts_save", {{"rowJson", "{not json"}}, {"social-posts-save", "{not json"}},
      {"social_posts_delete", {{"id", ""}}, {"social-posts-delete", ""}, true},
      {"social_posts_counts", {{"filterJson", nullptr}}, {"social-posts-counts", "{}"}},
      {"social_posts_list", {{"filterJson", ""}}, {"social-posts-list", ""}},
      {"social_connections", Json::object(), {"social-connections"}},
      {"community_post_connections", Json::object(), {"community-post-connections"}},
      {"community_announcement_destinations", {{"businessId", nullptr}}, {"community-announcement-destinations", ""}},
      {"community_announcement_send", {{"payloadJson", std::string(2001, 'a')}},
       {"community-announcement-send", std::string(2001, 'a')}},
      {"community_post_run_now", {{"configJson", "{}"}}, {"community-post-run-now", "{}", "", ""}},
      {"runway_test", Json::object(), {"runway-test"}},
      {"heygen_test", Json::object(), {"heygen-test"}},
      {"heygen_list_voices", Json::object(), {"heygen-list-voices"}},
      {"heygen_list_avatars", Json::object(), {"heygen-list-avatars"}},
      {"agent_set_heygen", {{"id", "a"}, {"avatarId", "av"}, {"voiceId", "v"}}, {"agent-set-heygen", "a", "av", "v"}},
      {"tool_call_proxy", {{"name", "t"}, {"params", "{}"}}, {"tool-call-proxy", "t", "{}"}},
      {"news_list", {{"category", "tech"}}, {"news-list", "tech", "50", ""}},
      {"news_list_all", Json::object(), {"news-list-all", "100", ""}},
      {"news_upsert", {{"data", {{"b", 1}, {"a", 12.50}}}}, {"news-upsert", R"({"a":12.5,"b":1})"}},
      {"news_prune", Json::object(), {"news-prune"}},
      {"news_counts", {{"scopeKey", "s"}}, {"news-counts", "s"}},
      {"news_fetch_article_text", {{"url", "https://a.example/"}}, {"web-fetch-text", "https://a.example/"}},
      {"news_validate_article", {{"url", "u"}}, {"news-validate-article", "u", ""}},
      {"news_resolve_article", {{"url", "u"}, {"headline", "h"}}, {"news-resolve-article", "u", "h"}},
      {"news_resolve_articles", {{"data", nullptr}}, {"news-resolve-articles", "null"}},
      {"news_fetch_rss", {{"url", "u"}}, {"news-fetch-rss", "u"}},
  };
}

class SocialNewsE2e : public test::E2eTest {};

TEST_F(SocialNewsE2e, EveryForwardingCommandReachesTheNodeProgramThroughTheRealIpc) {
  test::NodeStandIn node;
  test::E2eApp app({.resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();

  auto all = cases();
  std::set<std::string> commands;
  for (const auto& c : all) {
    SCOPED_TRACE(c.command);
    commands.insert(c.command);
    node.clear_records();
    Json echoed = {{"args", Args(c.sent.begin() + 1, c.sent.end())}, {"method", c.sent[0]}};
    EXPECT_EQ(app.invoke(c.command, c.payload), Result<Json>(c.boolean ? Json(false) : echoed));
    auto records = node.records_for(c.sent[0]);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(test::read_argv(records[0]), c.sent);
    EXPECT_EQ(records[0]["mode"], "one-shot");
  }
  EXPECT_EQ(commands.size(), 28u);

  // The announcement's file is gone once the command has answered.
  node.clear_records();
  node.script("community-announcement-send", {{"reply", {{"success", false}, {"error", 7}}}});
  EXPECT_EQ(app.invoke("community_announcement_send", {{"payloadJson", std::string(3000, 'x')}}),
            Result<Json>(fail("Community announcement failed.")));
  auto sent = node.records_for("community-announcement-send");
  ASSERT_EQ(sent.size(), 1u);
  std::string marker = sent[0]["rawArgv"][1];
  ASSERT_TRUE(marker.starts_with("@kvmsg:"));
  EXPECT_FALSE(fs::exists(marker.substr(7))) << marker;

  // The boolean form, and the parse text of an unreadable reply.
  node.script("social-posts-send-now", {{"reply", {{"success", true}, {"data", true}}}});
  EXPECT_EQ(app.invoke("social_posts_send_now", {{"id", "p"}}), Result<Json>(Json(true)));
  node.script("social-posts-list", {{"stdout", "log line\n{\"success\":true}"}});
  auto unreadable = app.invoke("social_posts_list");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Failed to parse response: ")) << unreadable.error();

  // The commands that make their own requests, against one loopback server
  // named in the installation's "service-endpoints.json".
  test::LoopbackServer web;
  web.fallback([](const test::RecordedRequest& r) {
    if (r.path == "/mcp") return test::ScriptedReply::json(200, R"({"result":{"structuredContent":{"n":1}}})");
    if (r.path == "/2/tweets") return test::ScriptedReply::json(201, R"({"data":{"id":"7"}})");
    if (r.path == "/gql") return test::ScriptedReply::json(200, R"([{"data":{"user":{"followers":{"totalCount":4}}}}])");
    if (r.path.starts_with("/2/users/")) {
      return test::ScriptedReply::json(200, R"({"data":{"id":"1","public_metrics":{"followers_count":2}}})");
    }
    if (r.path.starts_with("/user/")) return test::ScriptedReply::json(200, R"({"data":{"total_karma":3}})");
    if (r.path.starts_with("/api/v10/")) return test::ScriptedReply::json(200, R"({"approximate_member_count":5})");
    return test::ScriptedReply::text(200, R"({"followerCount":6,"followers_count":8})", "text/html");
  });
  Json endpoints = {{"podcastMcp", web.url("/mcp")}, {"trustPem", test::test_certificates().ca_pem.string()}};
  for (auto key : {"discord", "xApi", "xWeb", "tiktokWeb", "redditWeb", "twitchGql"}) endpoints[key] = web.origin();
  test::write_file(node.resource_dir() / "service-endpoints.json", json::dump(endpoints));
  const std::vector<std::pair<std::string, Json>> own{
      {"x_user_followers", {{"username", "a"}, {"bearerToken", "t"}}},
      {"x_public_follower_count", {{"username", "a"}}},
      {"tiktok_public_follower_count", {{"username", "a"}}},
      {"reddit_public_user_karma", {{"username", "a"}}},
      {"twitch_public_follower_count", {{"username", "a"}}},
      {"discord_guild_count", {{"serverId", "1"}, {"botToken", "t"}}},
      {"x_post_tweet", {{"text", "hi"}, {"apiKey", "k"}, {"apiSecret", "s"}, {"accessToken", "t"}, {"accessSecret", "u"}}},
      {"podcast_browse", {{"action", "trending"}}},
  };
  std::vector<std::string> answers;
  for (const auto& [command, payload] : own) {
    auto r = app.invoke(command, payload);
    answers.push_back(r ? json::dump(*r) : r.error());
  }
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"({"followers":2,"user_id":"1"})", R"({"followers":8,"source":"ssr-followers_count"})",
                         R"({"followers":6,"source":"ssr"})",
                         R"({"followers":3,"source":"reddit-about-json","subscribers":0})",
                         R"({"followers":4,"source":"twitch-gql"})", R"({"count":5,"label":"Members"})",
                         R"({"id":"7","text":"hi"})", R"({"n":1})"}));
  EXPECT_EQ(web.requests().size(), own.size());
  EXPECT_EQ(app.invoke("discord_list_channels"),
            Result<Json>(fail("DISCORD_BOT_TOKEN is not set in Settings → Social Media → Discord")));

  ASSERT_TRUE(app.close_main_window());
  EXPECT_EQ(app.wait_exit(30s), 0);
}

}  // namespace
}  // namespace korv::social
