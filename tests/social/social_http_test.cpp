// Follower counters, X posting and podcast browsing against loopback HTTPS
// stand-ins named in the installation's "service-endpoints.json".
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "core/json.hpp"
#include "credentials/skill_credentials.hpp"
#include "data/data_folder.hpp"
#include "platform/crypto.hpp"
#include "podcasts/podcasts.hpp"
#include "social/follower_counts.hpp"
#include "social/service_endpoints.hpp"
#include "social/web_text.hpp"
#include "social/x_post.hpp"
#include "support/https_server.hpp"
#include "support/keyring.hpp"
#include "support/resource_fixture.hpp"
#include "support/temp_dir.hpp"

namespace korv::social {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::RecordedRequest;
using test::ScriptedReply;

constexpr std::string_view kBrowser =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

// Every service of the installation points at one loopback server, trusted
// through `trustPem` alone.
class SocialHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(test::test_resource_dir() / "service-endpoints.json",
                     json::dump(Json{{"discord", server.origin() + "/"},
                                     {"xApi", server.origin()},
                                     {"xWeb", server.origin()},
                                     {"tiktokWeb", server.origin()},
                                     {"redditWeb", server.origin()},
                                     {"twitchGql", server.origin()},
                                     {"twitchClientId", "testclientid0123456789abcdefgh"},
                                     {"podcastMcp", server.url("/mcp")},
                                     {"trustPem", test::test_certificates().ca_pem.string()}}));
    server.fallback([this](const RecordedRequest&) { return reply; });
  }
  void TearDown() override {
    set_request_timeout_for_testing(std::nullopt);
    std::filesystem::remove(test::test_resource_dir() / "service-endpoints.json");
  }
  void write_config(const Json& config) { test::write_file(home.path() / ".korv" / "config.json", json::dump(config)); }
  RecordedRequest last() const {
    auto all = server.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? RecordedRequest{} : all.back();
  }
  // The request's headers with these names, in the order they arrived.
  static test::HeaderList headers_named(const RecordedRequest& r, std::initializer_list<std::string_view> names) {
    test::HeaderList out;
    for (const auto& h : r.headers) {
      for (auto n : names) {
        if (h.first == n) out.push_back(h);
      }
    }
    return out;
  }

  LoopbackServer server;
  ScriptedReply reply = ScriptedReply::json(200, "{}");
  test::TempDir home{"korv-social-home"};
  data::ScopedHomeFolder home_scope{home.path()};
};

TEST(SocialText, PercentEncodingAndPrefixes) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"alice_01.-~", "alice_01.-~"},
                                         {"../../2/tweets", "..%2F..%2F2%2Ftweets"},
                                         {"a?b#c d", "a%3Fb%23c%20d"},
                                         {"Ünï", "%C3%9Cn%C3%AF"},
                                         {"%+&=*", "%25%2B%26%3D%2A"}}) {
    EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
  }
  EXPECT_EQ(scalar_prefix("añb€c", 4), "añb€");
  EXPECT_EQ(scalar_prefix("ab", 200), "ab");
  EXPECT_EQ(scalar_count("🇩🇪x"), 3u);  // a flag is two scalar values
}

TEST(SocialText, TwitchQueryKeepsTheNameInsideTheGraphQlString) {
  // Ordinary names give exactly the documented body.
  EXPECT_EQ(twitch_query_body("alice"),
            R"([{"query":"query { user(login: \"alice\") { id followers { totalCount } } }"}])");
  for (std::string name : {std::string("a\") { x } #"), std::string("back\\slash"), std::string("tab\there\n")}) {
    auto body = json::parse(twitch_query_body(name));
    ASSERT_TRUE(body) << name;
    const std::string query = (*body)[0]["query"];
    // Reading the GraphQL string back gives the name, and the query goes on
    // after it unchanged.
    const std::string head = "query { user(login: \"";
    ASSERT_TRUE(query.starts_with(head));
    std::string read;
    std::size_t i = head.size();
    for (; i < query.size() && query[i] != '"'; ++i) {
      if (query[i] != '\\') {
        read += query[i];
      } else if (query[i + 1] == 'u') {
        read += static_cast<char>(std::stoi(query.substr(i + 2, 4), nullptr, 16));
        i += 5;
      } else {
        read += query[++i];
      }
    }
    EXPECT_EQ(read, name);
    EXPECT_EQ(query.substr(i), "\") { id followers { totalCount } } }");
  }
}

TEST(OAuth1, PublishedExampleSignature) {
  // OAuth Core 1.0, Appendix A.5.
  const oauth1::Params params{{"file", "vacation.jpg"},
                              {"size", "original"},
                              {"oauth_consumer_key", "dpf43f3p2l4k3l03"},
                              {"oauth_token", "nnch734d00sl2jdk"},
                              {"oauth_signature_method", "HMAC-SHA1"},
                              {"oauth_timestamp", "1191242096"},
                              {"oauth_nonce", "kllo9940pd9333jh"},
                              {"oauth_version", "1.0"}};
  EXPECT_EQ(oauth1::signature("GET", oauth1::base_string_uri("http://photos.example.net", "/photos"), params,
                              "kd94hf93k423kf44", "pfkkdhi9sl3r4s00"),
            "tR3+Ty81lMeYAr/Fid0kMTYa/WM=");
  EXPECT_EQ(oauth1::authorization_header({{"oauth_b", "x y"}, {"oauth_a", "1"}}),
            R"(OAuth oauth_a="1", oauth_b="x%20y")");
}

TEST(OAuth1, BaseStringUriKeepsOnlyANonDefaultPort) {
  struct Case {
    std::string origin, uri;
  };
  for (const auto& c : std::vector<Case>{{"https://API.X.com", "https://api.x.com/2/tweets"},
                                         {"https://api.x.com:443", "https://api.x.com/2/tweets"},
                                         {"HTTP://Example.com:80", "http://example.com/2/tweets"},
                                         {"https://127.0.0.1:8443", "https://127.0.0.1:8443/2/tweets"},
                                         {"https://[::1]:9000", "https://[::1]:9000/2/tweets"}}) {
    EXPECT_EQ(oauth1::base_string_uri(c.origin, "/2/tweets"), c.uri) << c.origin;
  }
}

// One counter call: its reply, and what it answers or rejects with.
struct CounterCase {
  std::string label;
  std::function<Result<Json>()> call;
  ScriptedReply reply;
  std::string expected;  // the answer's JSON text, or the error text
  std::string target = "";  // the request's path and query, when checked
};

TEST_F(SocialHttp, CountersAnswerAndFail) {
  const std::string long_body(1000, 'e');
  const std::string e200(200, 'e'), e300(300, 'e');
  auto xf = [](std::string name, std::string token = "tok") {
    return [=] { return x_user_followers(name, token); };
  };
  auto xp = [](std::string name) { return [=] { return x_public_follower_count(name); }; };
  auto tt = [](std::string name) { return [=] { return tiktok_public_follower_count(name); }; };
  auto rd = [](std::string name) { return [=] { return reddit_public_user_karma(name); }; };
  auto tw = [](std::string name) { return [=] { return twitch_public_follower_count(name); }; };
  auto dc = [](std::string id, std::string token) { return [=] { return discord_guild_count(id, token); }; };
  auto json = ScriptedReply::json;
  auto html = [](std::string body) { return ScriptedReply::text(200, std::move(body), "text/html"); };
  const std::string x_user = R"({"data":{"id":"42","public_metrics":{"followers_count":7}}})";
  const std::string twitch_user = R"([{"data":{"user":{"id":"1","followers":{"totalCount":9}}}}])";

  const std::vector<CounterCase> cases{
      // X API
      {"x api", xf(" @@alice "), json(200, x_user), R"({"followers":7,"user_id":"42"})",
       "/2/users/by/username/alice?user.fields=public_metrics"},
      {"x api name with path characters", xf("a/../b?c#d"), json(200, x_user), R"({"followers":7,"user_id":"42"})",
       "/2/users/by/username/a%2F..%2Fb%3Fc%23d?user.fields=public_metrics"},
      {"x api name tested before token", xf("@@", ""), json(200, x_user), "username required"},
      {"x api blank token", xf("alice", "  "), json(200, x_user), "bearer_token required"},
      {"x api status", xf("alice"), json(429, long_body), "X HTTP 429: " + e300},
      {"x api not json", xf("alice"), json(200, "nope"), "X parse failed: expected ident at line 1 column 2"},
      {"x api no data", xf("alice"), json(200, R"({"errors":[]})"), R"(X response missing data: {"errors":[]})"},
      {"x api no id", xf("alice"), json(200, R"({"data":{"id":42}})"), "X response missing user id"},
      {"x api float count", xf("alice"),
       json(200, R"({"data":{"id":"1","public_metrics":{"followers_count":7.0}}})"),
       "X response missing public_metrics.followers_count"},
      {"x api negative count", xf("alice"),
       json(200, R"({"data":{"id":"1","public_metrics":{"followers_count":-1}}})"),
       "X response missing public_metrics.followers_count"},
      // X page
      {"x page first pattern wins", xp("alice"),
       html(R"(<script>{"followers_count":34,"normal_followers_count" : 12}</script>)"),
       R"({"followers":12,"source":"ssr-normal_followers_count"})", "/alice"},
      {"x page zero never counts", xp("alice"), html(R"({"followers_count":0})"),
       "Could not find follower count in @alice profile HTML (X may have changed their page format). Raw HTML "
       "length: 21 bytes."},
      {"x page later pattern", xp("alice"), html(R"({"followers_count":0,"followers": 5})"),
       R"({"followers":5,"source":"ssr-followers_json"})"},
      {"x page status before body", xp("@bob"), ScriptedReply::text(404, "gone"), "X HTTP 404 for @bob"},
      {"x page only at signs", xp(" @@@ "), html("{}"), "username required"},
      // TikTok
      {"tiktok zero counts", tt("@alice"), html(R"({"followerCount":0})"), R"({"followers":0,"source":"ssr"})",
       "/@alice"},
      {"tiktok missing", tt("alice"), html("<html/>"), "Could not find follower count in @alice TikTok profile HTML."},
      {"tiktok status", tt("alice"), ScriptedReply::text(403, ""), "TikTok HTTP 403 for @alice"},
      // Reddit
      {"reddit prefixes", rd("@u/u/alice"), json(200, R"({"data":{"total_karma":5,"subreddit":{"subscribers":3}}})"),
       R"({"followers":5,"source":"reddit-about-json","subscribers":3})", "/user/alice/about.json"},
      {"reddit keeps inner at sign", rd("u/@alice"), json(200, R"({"data":{"total_karma":5}})"),
       R"({"followers":5,"source":"reddit-about-json","subscribers":0})", "/user/%40alice/about.json"},
      {"reddit only prefixes", rd("u/u/"), json(200, "{}"), "username required"},
      {"reddit no data", rd("alice"), json(200, "{}"), "Reddit response missing data"},
      {"reddit no karma", rd("alice"), json(200, R"({"data":{}})"), "Reddit response missing total_karma"},
      {"reddit status", rd("alice"), json(500, "{}"), "Reddit HTTP 500 for u/alice"},
      // Twitch
      {"twitch", tw(" @Alice "), json(200, twitch_user), R"({"followers":9,"source":"twitch-gql"})", "/gql"},
      {"twitch empty array", tw("Alice"), json(200, "[]"), "Twitch user 'alice' not found"},
      {"twitch null user", tw("Alice"), json(200, R"([{"data":{"user":null}}])"), "Twitch user 'alice' not found"},
      {"twitch not array", tw("alice"), json(200, "{}"), "Twitch response not an array"},
      {"twitch no total", tw("alice"), json(200, R"([{"data":{"user":{"followers":{}}}}])"),
       "Twitch response missing followers.totalCount"},
      {"twitch status", tw("alice"), json(400, long_body), "Twitch HTTP 400: " + e300},
      // Discord, given token
      {"discord bot", dc(" 123 ", " tok "), json(200, R"({"approximate_member_count":50})"),
       R"({"count":50,"label":"Members"})", "/api/v10/guilds/123?with_counts=true"},
      {"discord bot status", dc("123", "tok"), json(401, long_body), "Discord bot HTTP 401: " + e200},
      {"discord bot no count", dc("123", "tok"), json(200, R"({"name":"x"})"),
       R"(Discord bot response missing approximate_member_count: {"name":"x"})"},
      {"discord blank id", dc("  ", "tok"), json(200, "{}"), "server_id required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reply = c.reply;
    const std::size_t before = server.requests().size();
    auto r = c.call();
    const std::string got = r ? json::dump(*r) : r.error();
    EXPECT_EQ(got, c.expected);
    if (c.expected == "username required" || c.expected == "bearer_token required" ||
        c.expected == "server_id required") {
      EXPECT_EQ(server.requests().size(), before) << "no request for refused input";
    }
    if (!c.target.empty()) {
      EXPECT_EQ(last().target, c.target);
    }
  }
}

TEST_F(SocialHttp, HeadersAndAgentsPerEndpoint) {
  using H = test::HeaderList;
  reply = ScriptedReply::json(200, R"({"data":{"id":"1","public_metrics":{"followers_count":1}}})");
  ASSERT_TRUE(x_user_followers("alice", " secret-token "));
  auto r = last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(headers_named(r, {"authorization", "user-agent"}),
            (H{{"authorization", "Bearer secret-token"}, {"user-agent", "Korvane (https://korvane.com, 1.0)"}}));

  reply = ScriptedReply::text(200, R"("followers_count":3)", "text/html");
  ASSERT_TRUE(x_public_follower_count("alice"));
  EXPECT_EQ(headers_named(last(), {"user-agent", "accept", "accept-language", "authorization"}),
            (H{{"user-agent", std::string(kBrowser)},
               {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
               {"accept-language", "en-US,en;q=0.9"}}));

  reply = ScriptedReply::json(200, R"({"data":{"total_karma":1}})");
  ASSERT_TRUE(reddit_public_user_karma("alice"));
  EXPECT_EQ(last().header("user-agent"), "Korvane/1.0 (follower-count widget)");

  reply = ScriptedReply::json(200, R"([{"data":{"user":{"followers":{"totalCount":1}}}}])");
  ASSERT_TRUE(twitch_public_follower_count("Alice"));
  r = last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(headers_named(r, {"client-id", "content-type", "user-agent"}),
            (H{{"client-id", "testclientid0123456789abcdefgh"},
               {"content-type", "application/json"},
               {"user-agent", std::string(kBrowser)}}));
  EXPECT_EQ(r.body, R"([{"query":"query { user(login: \"alice\") { id followers { totalCount } } }"}])");
}

TEST_F(SocialHttp, SendReadAndStatusFailuresAreToldApart) {
  // Long enough for a head sent at once to arrive on a busy machine; the
  // stalls below outlast it.
  set_request_timeout_for_testing(1s);
  // No answer in time: the send failure text.
  reply = ScriptedReply::json(200, "{}");
  reply.delay = 2s;
  auto r = x_user_followers("alice", "tok");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("X fetch failed: ")) << r.error();

  // The head arrives, the body stalls: the read failure text.
  reply = ScriptedReply::json(200, std::string(64, ' '));
  reply.piece_size = 8;
  reply.piece_delay = 200ms;
  r = x_user_followers("alice", "tok");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("X read failed: ")) << r.error();

  // Where the status is judged before the body, an error body that stalls
  // past the time limit still reports the status, long before that limit.
  set_request_timeout_for_testing(20s);
  reply.status = 403;
  reply.piece_delay = 10min;
  for (auto [call, expected] : {
           std::pair{+[] { return x_public_follower_count("alice"); }, "X HTTP 403 for @alice"},
           std::pair{+[] { return discord_guild_count("1", ""); },
                     "Discord widget HTTP 403 (server widget may be disabled)"},
       }) {
    const auto start = std::chrono::steady_clock::now();
    r = call();
    EXPECT_EQ(r.error(), expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << expected;
  }
  set_request_timeout_for_testing(300ms);

  // Nothing listening.
  server.stop();
  r = reddit_public_user_karma("alice");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Reddit fetch failed: ")) << r.error();
}

// An error status is judged at its head: a body that drips for ten seconds,
// its first byte five seconds after the head, is never waited for (under the
// real time limits).
TEST_F(SocialHttp, AnErrorStatusAnswersBeforeItsDrippingBody) {
  const struct {
    const char* what;
    int status;
    std::function<Result<Json>()> call;
    std::string expected;
  } cases[] = {
      {"X profile", 404, [] { return x_public_follower_count("alice"); }, "X HTTP 404 for @alice"},
      {"TikTok profile", 404, [] { return tiktok_public_follower_count("alice"); }, "TikTok HTTP 404 for @alice"},
      {"Reddit about", 429, [] { return reddit_public_user_karma("alice"); }, "Reddit HTTP 429 for u/alice"},
      {"Discord widget", 404, [] { return discord_guild_count("1", ""); },
       "Discord widget HTTP 404 (server widget may be disabled)"},
      {"podcasts", 503, [] { return podcasts::podcast_browse("trending", std::nullopt); },
       "Podcast service returned 503 Service Unavailable. Please try again later."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reply = ScriptedReply::text(c.status, std::string(16, '.'));
    reply.piece_size = 8;
    reply.piece_delay = 5s;
    const auto started = std::chrono::steady_clock::now();
    auto r = c.call();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r ? r->dump() : r.error(), c.expected);
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

TEST_F(SocialHttp, DiscordUsesTheSelectedBusinessCredentials) {
  KORV_REQUIRE_REAL_KEYRING();
  write_config(Json{{"activeBusinessId", "biz-a"}});
  ASSERT_TRUE(credentials::save_skill_cred("DISCORD_BOT_TOKEN", "  stored-token", std::string("biz-a")));
  ASSERT_TRUE(credentials::save_skill_cred("DISCORD_GUILD_ID", "g/1", std::string("biz-a")));

  // The channel list sends both exactly as stored (the id as one segment).
  reply = ScriptedReply::json(200, R"([{"id":"c1","name":"general"}])");
  auto channels = discord_list_channels();
  ASSERT_TRUE(channels) << channels.error();
  EXPECT_EQ(json::dump(*channels), R"([{"id":"c1","name":"general"}])");
  auto r = last();
  EXPECT_EQ(r.target, "/api/v10/guilds/g%2F1/channels");
  EXPECT_EQ(r.header("authorization"), "Bot   stored-token");
  EXPECT_EQ(r.header("user-agent"), "Korvane-Echo (https://korvane.com, 1.0)");

  reply = ScriptedReply::json(404, std::string(300, 'n'));
  EXPECT_EQ(discord_list_channels().error(), "Discord 404: " + std::string(200, 'n'));
  reply = ScriptedReply::json(200, "[");
  EXPECT_TRUE(discord_list_channels().error().starts_with("Parse failed: "));

  // A blank given token takes the stored one, trimmed.
  reply = ScriptedReply::json(200, R"({"approximate_member_count":3})");
  ASSERT_TRUE(discord_guild_count("77", " "));
  EXPECT_EQ(last().header("authorization"), "Bot stored-token");

  // Another business has none: the widget, without Authorization.
  write_config(Json{{"activeBusinessId", "biz-b"}});
  EXPECT_EQ(discord_list_channels().error(), "DISCORD_BOT_TOKEN is not set in Settings → Social Media → Discord");
  reply = ScriptedReply::json(200, R"({"name":"x"})");
  auto widget = discord_guild_count("77", "");
  ASSERT_TRUE(widget) << widget.error();
  EXPECT_EQ(json::dump(*widget), R"({"count":0,"label":"Online"})");
  r = last();
  EXPECT_EQ(r.target, "/api/guilds/77/widget.json");
  EXPECT_FALSE(r.header("authorization"));
  EXPECT_EQ(r.header("user-agent"), "Korvane (https://korvane.com, 1.0)");

  ASSERT_TRUE(credentials::save_skill_cred("DISCORD_BOT_TOKEN", "t", std::string("biz-b")));
  EXPECT_EQ(discord_list_channels().error(), "DISCORD_GUILD_ID is not set in Settings → Social Media → Discord");
  for (auto business : {"biz-a", "biz-b"}) {
    credentials::delete_skill_cred("DISCORD_BOT_TOKEN", std::string(business));
    credentials::delete_skill_cred("DISCORD_GUILD_ID", std::string(business));
  }
}

// The stand-in X: checks the request's signature the way the service does.
TEST_F(SocialHttp, PostIsSignedAndChecked) {
  std::map<std::string, std::string> oauth;
  bool verified = false;
  server.route("POST", "/2/tweets", [&](const RecordedRequest& r) {
    oauth.clear();
    const std::string header = r.header("authorization").value_or("");
    std::string_view h = header;
    EXPECT_TRUE(h.starts_with("OAuth "));
    h.remove_prefix(std::min<std::size_t>(h.size(), 6));
    while (!h.empty()) {
      auto eq = h.find("=\"");
      auto close = h.find('"', eq + 2);
      std::string name(h.substr(0, eq)), value(h.substr(eq + 2, close - eq - 2));
      oauth[name] = value;  // every value here is unreserved text, or Base64 encoded
      h.remove_prefix(std::min(h.size(), close + 3));
    }
    std::string signature = oauth["oauth_signature"];
    std::string decoded;
    for (std::size_t i = 0; i < signature.size(); ++i) {
      if (signature[i] == '%') {
        decoded += static_cast<char>(std::stoi(signature.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += signature[i];
      }
    }
    std::string normalized;
    for (const auto& [name, value] : oauth) {
      if (name == "oauth_signature") continue;
      normalized += (normalized.empty() ? "" : "&") + name + "=" + value;
    }
    const std::string base = "POST&" + percent_encode(server.url("/2/tweets")) + "&" + percent_encode(normalized);
    verified = crypto::base64_encode(crypto::hmac_sha1("api-secret&token-secret", base)) == decoded;
    return ScriptedReply::json(201, R"({"data":{"id":"99","text":"as stored"}})");
  });

  const std::string post(280, 'x');
  auto r = x_post_tweet("\n " + post + " \n", " key ", " api-secret ", "\ttoken\t", " token-secret ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::dump(*r), R"({"id":"99","text":"as stored"})");
  EXPECT_TRUE(verified);
  EXPECT_EQ(oauth["oauth_consumer_key"], "key");
  EXPECT_EQ(oauth["oauth_token"], "token");
  EXPECT_EQ(oauth["oauth_signature_method"], "HMAC-SHA1");
  EXPECT_EQ(oauth["oauth_version"], "1.0");
  EXPECT_EQ(oauth["oauth_nonce"].find_first_not_of("0123456789abcdef"), std::string::npos);
  auto sent = last();
  EXPECT_EQ(sent.body, R"({"text":")" + post + R"("})");
  auto named = headers_named(sent, {"authorization", "content-type", "user-agent"});
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[0].first, "authorization");
  EXPECT_EQ(named[1], (std::pair<std::string, std::string>{"content-type", "application/json"}));
  EXPECT_EQ(named[2], (std::pair<std::string, std::string>{"user-agent", "Korvane (https://korvane.com, 1.0)"}));
  const std::string first_nonce = oauth["oauth_nonce"];

  // 280 scalar values of four bytes each are sent; one more is refused.
  std::string emoji;
  for (int i = 0; i < 280; ++i) emoji += "😀";
  ASSERT_TRUE(x_post_tweet(emoji, "key", "api-secret", "token", "token-secret"));
  EXPECT_NE(oauth["oauth_nonce"], first_nonce);
  const std::size_t requests = server.requests().size();

  const std::vector<std::pair<std::function<Result<Json>()>, std::string>> refused{
      {[&] { return x_post_tweet(emoji + "😀", "key", "s", "t", "u"); }, "tweet too long: 281 chars (max 280)"},
      {[] { return x_post_tweet(" \n", "", "", "", ""); }, "tweet text required"},
      {[] { return x_post_tweet("hi", "key", " ", "t", "u"); },
       "All four X OAuth 1.0a credentials are required (API Key, API Secret, Access Token, Access Token Secret). Set "
       "them in Settings → Social Media → X / Twitter."},
  };
  for (const auto& [call, error] : refused) EXPECT_EQ(call().error(), error);
  EXPECT_EQ(server.requests().size(), requests);

  // Failed replies: the body's start, never a secret.
  server.route("POST", "/2/tweets", ScriptedReply::json(403, std::string(600, 'f')));
  auto denied = x_post_tweet("hi", "key", "api-secret", "token", "token-secret");
  EXPECT_EQ(denied.error(), "X HTTP 403: " + std::string(500, 'f'));
  server.route("POST", "/2/tweets", ScriptedReply::json(200, R"({"data":{}})"));
  EXPECT_EQ(json::dump(*x_post_tweet(" hi ", "key", "api-secret", "token", "token-secret")), R"({"id":"","text":"hi"})");
  server.route("POST", "/2/tweets", ScriptedReply::json(200, R"({"title":"x"})"));
  EXPECT_EQ(x_post_tweet("hi", "key", "api-secret", "token", "token-secret").error(),
            R"(X response missing data: {"title":"x"})");
  server.stop();
  auto unreachable = x_post_tweet("hi", "key", "api-secret", "token", "token-secret");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("X post failed: "));
  for (const auto& e : {denied.error(), unreachable.error()}) {
    EXPECT_EQ(e.find("api-secret"), std::string::npos);
    EXPECT_EQ(e.find("token-secret"), std::string::npos);
  }
}

TEST(PodcastRequest, BytesPerAction) {
  struct Case {
    std::string action, query, request;  // request "" means refused
  };
  const std::string head = R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)";
  const std::vector<Case> cases{
      {"recent", "ignored", head + R"({"language":"en","max_results":12,"what":"episodes"},"name":"recent"}})"},
      {"trending", "", head + R"({"language":"en","max_results":12},"name":"trending"}})"},
      {"index_stats", "x", head + R"({},"name":"index_stats"}})"},
      {"get_episodes", "123", head + R"({"feed":"123","max_results":12},"name":"get_episodes"}})"},
      {"get_episodes", std::string(24, '9'),
       head + R"({"feed":")" + std::string(24, '9') + R"(","max_results":12},"name":"get_episodes"}})"},
      {"get_episodes", std::string(25, '9'), ""},
      {"get_episodes", "", ""},
      {"get_episodes", "+1", ""},
      {"get_episodes", " 1", ""},
      {"get_episodes", "1a", ""},
      {"search_podcasts", "  jazz  ", head + R"({"max_results":12,"query":"jazz"},"name":"search_podcasts"}})"},
      {"search_podcasts", " " + std::string(199, 'j') + " ", ""},  // 201 bytes before trimming
      {"search_podcasts", " \t\u00a0", ""},
      {"Recent", "", ""},
      {"tools/list", "", ""},
  };
  for (const auto& c : cases) {
    auto r = podcasts::request(c.action, c.query);
    EXPECT_EQ(r ? json::dump(*r) : r.error(), c.request.empty() ? "Unsupported podcast request" : c.request)
        << c.action << " " << c.query;
  }
}

TEST_F(SocialHttp, PodcastAnswersAndFailures) {
  struct Case {
    std::string label;
    ScriptedReply reply;
    std::string expected;
  };
  auto rpc = [](std::string result) { return ScriptedReply::json(200, R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}"); };
  ScriptedReply exact = ScriptedReply::json(200, R"({"result":{"structuredContent":")");
  exact.filler_bytes = 2'000'000 - exact.body.size();
  ScriptedReply over = exact;
  ++over.filler_bytes;
  const std::vector<Case> cases{
      {"structured", rpc(R"({"structuredContent":{"items":[1]},"content":[{"text":"[2]"}]})"), R"({"items":[1]})"},
      {"structured null", rpc(R"({"structuredContent":null,"content":[{"type":"text","text":"[2]"}]})"), "null"},
      {"second text item", rpc(R"({"content":[{"type":"image"},{"type":"text","text":"{\"a\":1}"}]})"), R"({"a":1})"},
      {"text not json", rpc(R"({"content":[{"text":"nope"}]})"), "Invalid podcast results"},
      {"no results", rpc(R"({"content":[{"type":"image"}]})"), "Missing podcast results"},
      {"is error", rpc(R"({"isError":true,"structuredContent":{}})"),
       "Podcast service could not complete this request. Please retry."},
      {"error null", ScriptedReply::json(200, R"({"error":null,"result":{"structuredContent":1}})"),
       "Podcast service could not complete this request. Please retry."},
      {"event stream",
       ScriptedReply::text(200, "event: message\ndata: {\"result\":{}}\n\n", "text/event-stream"),
       "Invalid podcast response"},
      {"unavailable", ScriptedReply::text(503, "down"), "Podcast service returned 503 Service Unavailable. Please try again later."},
      {"no standard phrase", ScriptedReply::text(599, "odd"), "Podcast service returned 599. Please try again later."},
      {"redirect not followed", ScriptedReply::redirect(301, "/elsewhere"),
       "Podcast service returned 301 Moved Permanently. Please try again later."},
      {"too large", over, "Podcast response is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reply = c.reply;
    auto r = podcasts::podcast_browse("trending", std::nullopt);
    EXPECT_EQ(r ? json::dump(*r) : r.error(), c.expected);
  }
  auto sent = last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/mcp");
  EXPECT_EQ(sent.header("accept"), "application/json, text/event-stream");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.body, json::dump(*podcasts::request("trending", "")));
  EXPECT_EQ(server.requests().size(), cases.size());  // one POST per call, the redirect not followed

  // Exactly 2,000,000 bytes are read (and then fail as JSON, not as size).
  reply = exact;
  EXPECT_EQ(podcasts::podcast_browse("trending", std::nullopt).error(), "Invalid podcast response");

  set_request_timeout_for_testing(1s);  // a head sent at once arrives on a busy machine; the stalls outlast it
  reply = rpc("{}");
  reply.delay = 2s;
  EXPECT_EQ(podcasts::podcast_browse("recent", std::nullopt).error(), "Podcast service could not be reached. Please retry.");
  reply = ScriptedReply::json(200, std::string(64, ' '));
  reply.piece_size = 8;
  reply.piece_delay = 200ms;
  EXPECT_EQ(podcasts::podcast_browse("recent", std::nullopt).error(), "Incomplete podcast response");
}

TEST_F(SocialHttp, PodcastGateOverTheServerList) {
  const std::string endpoint = server.url("/mcp");
  const std::string refused = "Korvane Podcasts is disabled. Enable it in Settings > MCP Servers.";
  struct Case {
    std::string label;
    std::optional<Json> config;  // nullopt: no "config.json"
    bool blocked;
  };
  const std::vector<Case> cases{
      {"no file", std::nullopt, false},
      {"no list", Json::object(), false},
      {"list not an array", Json{{"mcpServers", {{"id", "korvane-podcasts"}, {"enabled", false}}}}, false},
      {"empty list", Json{{"mcpServers", Json::array()}}, false},
      {"by id", Json{{"mcpServers", {{{"id", "korvane-podcasts"}, {"enabled", false}}}}}, true},
      {"by url with slashes", Json{{"mcpServers", {{{"id", "mine"}, {"url", endpoint + "///"}, {"enabled", false}}}}},
       true},
      {"url case differs", Json{{"mcpServers", {{{"url", "HTTPS" + endpoint.substr(5)}, {"enabled", false}}}}}, false},
      {"enabled as text", Json{{"mcpServers", {{{"id", "korvane-podcasts"}, {"enabled", "false"}}}}}, false},
      {"enabled missing", Json{{"mcpServers", {{{"id", "korvane-podcasts"}}}}}, false},
      {"second of two", Json{{"mcpServers", {{{"id", "korvane-podcasts"}, {"enabled", true}},
                                             {{"url", endpoint}, {"enabled", false}}}}},
       true},
      {"other server off", Json{{"mcpServers", {{{"id", "other"}, {"url", "/"}, {"enabled", false}}}}}, false},
  };
  reply = ScriptedReply::json(200, R"({"result":{"structuredContent":"ok"}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(home.path() / ".korv" / "config.json");
    if (c.config) write_config(*c.config);
    const std::size_t before = server.requests().size();
    auto r = podcasts::podcast_browse("index_stats", std::nullopt);
    EXPECT_EQ(r ? json::dump(*r) : r.error(), c.blocked ? refused : R"("ok")");
    EXPECT_EQ(server.requests().size(), before + (c.blocked ? 0 : 1));
  }
  // The refusal comes before the action check; an unsupported action sends nothing.
  write_config(Json{{"mcpServers", {{{"id", "korvane-podcasts"}, {"enabled", false}}}}});
  EXPECT_EQ(podcasts::podcast_browse("nope", std::nullopt).error(), refused);
  std::filesystem::remove(home.path() / ".korv" / "config.json");
  const std::size_t before = server.requests().size();
  EXPECT_EQ(podcasts::podcast_browse("get_episodes", std::string("12a")).error(), "Unsupported podcast request");
  EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace korv::social
