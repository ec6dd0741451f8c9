#include "social/follower_counts.hpp"

#include <array>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "core/unicode_space.hpp"
#include "credentials/skill_credentials.hpp"
#include "social/service_endpoints.hpp"
#include "social/web_text.hpp"

namespace korv::social {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kChannelListAgent = "Korvane-Echo (https://korvane.com, 1.0)";
constexpr std::string_view kRedditAgent = "Korvane/1.0 (follower-count widget)";
constexpr std::string_view kBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
constexpr std::string_view kBrowserAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
constexpr std::string_view kBrowserLanguage = "en-US,en;q=0.9";
// No page or reply of these services comes near this; a larger one is cut
// off as a failed read instead of filling memory.
constexpr std::size_t kMaxBody = 32u << 20;

// What one exchange gave: the reply, or a failure before any reply (send)
// or while its body was read (read), with the status when it was known.
struct Exchange {
  std::optional<http::Response> response;
  std::string error;
  bool started = false;  // a status line arrived
  long status = 0;
};

Exchange exchange(http::Request request) {
  request.max_response_bytes = kMaxBody;
  auto r = http::perform(request);
  if (r) return Exchange{std::move(*r), {}, true, r->status};
  return Exchange{std::nullopt, std::move(r.error().message), r.error().response_started, r.error().status};
}

// The same, with the status judged at the head: an error status is
// answered without waiting for its body.
Exchange exchange_judged_at_head(http::Request request) {
  request.max_response_bytes = kMaxBody;
  auto r = http::perform_accepting(request, [](const http::Response& head) { return is_success(head.status); });
  if (r) return Exchange{std::move(*r), {}, true, r->status};
  return Exchange{std::nullopt, std::move(r.error().message), r.error().response_started, r.error().status};
}

std::string str(std::string_view s) { return std::string(s); }

using unicode::trimmed;

// Unicode blanks, then every leading "@".
std::string clean_name(std::string_view raw) {
  std::string_view name = unicode::trim_unicode_space(raw);
  while (name.starts_with('@')) name.remove_prefix(1);
  return std::string(name);
}

const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> unsigned_at(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* at = &v;
  for (auto key : path) {
    at = member(*at, key);
    if (!at) return std::nullopt;
  }
  if (!at->is_number_unsigned()) return std::nullopt;
  return at->get<std::uint64_t>();
}

Result<Json> parse_body(std::string_view text, std::string_view fmt_prefix) {
  auto doc = json::parse(text);
  if (!doc) return fail(fmt::format("{}{}", fmt_prefix, doc.error()));
  return std::move(*doc);
}

http::Request browser_page(const ServiceEndpoints& e, std::string url) {
  auto r = service_request(e, "GET", std::move(url), 15s);
  r.headers = {{"User-Agent", str(kBrowserAgent)},
               {"Accept", str(kBrowserAccept)},
               {"Accept-Language", str(kBrowserLanguage)}};
  return r;
}

// A GET whose status decides before the body is read: the reply's body text.
Result<std::string> page_text(http::Request request, std::string_view send_failed, std::string_view read_failed,
                              const std::function<std::string(long)>& status_failed) {
  auto x = exchange_judged_at_head(std::move(request));
  if (x.started && !is_success(x.status)) return fail(status_failed(x.status));
  if (!x.started) return fail(fmt::format("{}{}", send_failed, x.error));
  if (!x.response) return fail(fmt::format("{}{}", read_failed, x.error));
  return body_text(*x.response);
}

// A request whose body is read before its status is looked at.
Result<std::pair<long, std::string>> full_text(http::Request request, std::string_view send_failed,
                                               std::string_view read_failed) {
  auto x = exchange(std::move(request));
  if (!x.started) return fail(fmt::format("{}{}", send_failed, x.error));
  if (!x.response) return fail(fmt::format("{}{}", read_failed, x.error));
  return std::pair{x.response->status, body_text(*x.response)};
}

}  // namespace

Result<Json> discord_list_channels() {
  const std::string business = credentials::selected_credential_business();
  const std::string token = credentials::get_skill_cred_for_business("DISCORD_BOT_TOKEN", business);
  const std::string guild = credentials::get_skill_cred_for_business("DISCORD_GUILD_ID", business);
  if (token.empty()) return fail("DISCORD_BOT_TOKEN is not set in Settings → Social Media → Discord");
  if (guild.empty()) return fail("DISCORD_GUILD_ID is not set in Settings → Social Media → Discord");

  const auto e = service_endpoints();
  auto request = service_request(e, "GET", e.discord + "/api/v10/guilds/" + percent_encode(guild) + "/channels", 15s);
  request.headers = {{"Authorization", "Bot " + token}, {"User-Agent", str(kChannelListAgent)}};
  auto reply = full_text(std::move(request), "Discord request failed: ", "Read failed: ");
  if (!reply) return fail(std::move(reply.error()));
  auto& [status, body] = *reply;
  if (!is_success(status)) return fail(fmt::format("Discord {}: {}", status, scalar_prefix(body, 200)));
  return parse_body(body, "Parse failed: ");
}

Result<Json> discord_guild_count(const std::string& server_id, const std::string& bot_token) {
  std::string token = trimmed(bot_token);
  if (token.empty()) {
    token = trimmed(credentials::get_skill_cred_for_business("DISCORD_BOT_TOKEN",
                                                            credentials::selected_credential_business()));
  }
  const std::string id = trimmed(server_id);
  if (id.empty()) return fail("server_id required");

  const auto e = service_endpoints();
  const std::string guild_url = e.discord + "/api/v10/guilds/" + percent_encode(id);
  if (!token.empty()) {
    auto request = service_request(e, "GET", guild_url + "?with_counts=true", 10s);
    request.headers = {{"Authorization", "Bot " + token}, {"User-Agent", str(kAppAgent)}};
    auto reply = full_text(std::move(request), "Discord bot fetch failed: ", "Discord bot read failed: ");
    if (!reply) return fail(std::move(reply.error()));
    auto& [status, body] = *reply;
    if (!is_success(status)) return fail(fmt::format("Discord bot HTTP {}: {}", status, scalar_prefix(body, 200)));
    auto doc = parse_body(body, "Discord bot parse failed: ");
    if (!doc) return doc;
    auto count = unsigned_at(*doc, {"approximate_member_count"});
    if (!count) {
      return fail(fmt::format("Discord bot response missing approximate_member_count: {}", scalar_prefix(body, 200)));
    }
    return Json{{"count", *count}, {"label", "Members"}};
  }

  auto request = service_request(e, "GET", e.discord + "/api/guilds/" + percent_encode(id) + "/widget.json", 10s);
  request.headers = {{"User-Agent", str(kAppAgent)}};
  auto body = page_text(std::move(request), "Discord widget fetch failed: ", "Read failed: ", [](long status) {
    return fmt::format("Discord widget HTTP {} (server widget may be disabled)", status);
  });
  if (!body) return fail(std::move(body.error()));
  auto doc = parse_body(*body, "Parse failed: ");
  if (!doc) return doc;
  return Json{{"count", unsigned_at(*doc, {"presence_count"}).value_or(0)}, {"label", "Online"}};
}

Result<Json> x_user_followers(const std::string& username, const std::string& bearer_token) {
  const std::string name = clean_name(username);
  if (name.empty()) return fail("username required");
  const std::string token = trimmed(bearer_token);
  if (token.empty()) return fail("bearer_token required");

  const auto e = service_endpoints();
  auto request = service_request(
      e, "GET", e.x_api + "/2/users/by/username/" + percent_encode(name) + "?user.fields=public_metrics", 10s);
  request.headers = {{"Authorization", "Bearer " + token}, {"User-Agent", str(kAppAgent)}};
  auto reply = full_text(std::move(request), "X fetch failed: ", "X read failed: ");
  if (!reply) return fail(std::move(reply.error()));
  auto& [status, body] = *reply;
  if (!is_success(status)) return fail(fmt::format("X HTTP {}: {}", status, scalar_prefix(body, 300)));
  auto doc = parse_body(body, "X parse failed: ");
  if (!doc) return doc;
  const Json* data = member(*doc, "data");
  if (!data) return fail(fmt::format("X response missing data: {}", scalar_prefix(body, 200)));
  const Json* id = member(*data, "id");
  if (!id || !id->is_string()) return fail("X response missing user id");
  auto followers = unsigned_at(*data, {"public_metrics", "followers_count"});
  if (!followers) return fail("X response missing public_metrics.followers_count");
  return Json{{"followers", *followers}, {"user_id", *id}};
}

Result<Json> x_public_follower_count(const std::string& username) {
  const std::string name = clean_name(username);
  if (name.empty()) return fail("username required");
  const auto e = service_endpoints();
  auto page = page_text(browser_page(e, e.x_web + "/" + percent_encode(name)), "X profile fetch failed: ",
                        "X read failed: ", [&](long status) { return fmt::format("X HTTP {} for @{}", status, name); });
  if (!page) return fail(std::move(page.error()));

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPatterns{{
      {"normal_followers_count", "normal_followers_count"},
      {"followers_count", "followers_count"},
      {"user_followers_count", "user_followers_count"},
      {"followersCount", "followersCount"},
      {"follower_count", "follower_count"},
      {"followers_json", "followers"},
  }};
  for (const auto& [label, key] : kPatterns) {
    auto n = first_counter(*page, key);
    if (n && *n > 0) return Json{{"followers", *n}, {"source", fmt::format("ssr-{}", label)}};
  }
  return fail(fmt::format(
      "Could not find follower count in @{} profile HTML (X may have changed their page format). Raw HTML length: {} "
      "bytes.",
      name, page->size()));
}

Result<Json> tiktok_public_follower_count(const std::string& username) {
  const std::string name = clean_name(username);
  if (name.empty()) return fail("username required");
  const auto e = service_endpoints();
  auto page = page_text(browser_page(e, e.tiktok_web + "/@" + percent_encode(name)), "TikTok fetch failed: ",
                        "TikTok read failed: ",
                        [&](long status) { return fmt::format("TikTok HTTP {} for @{}", status, name); });
  if (!page) return fail(std::move(page.error()));
  if (auto n = first_counter(*page, "followerCount")) return Json{{"followers", *n}, {"source", "ssr"}};
  return fail(fmt::format("Could not find follower count in @{} TikTok profile HTML.", name));
}

Result<Json> reddit_public_user_karma(const std::string& username) {
  std::string name = clean_name(username);
  std::string_view rest = name;
  while (rest.starts_with("u/")) rest.remove_prefix(2);
  name = std::string(rest);
  if (name.empty()) return fail("username required");

  const auto e = service_endpoints();
  auto request = service_request(e, "GET", e.reddit_web + "/user/" + percent_encode(name) + "/about.json", 15s);
  request.headers = {{"User-Agent", str(kRedditAgent)}};
  auto body = page_text(std::move(request), "Reddit fetch failed: ", "Reddit read failed: ",
                        [&](long status) { return fmt::format("Reddit HTTP {} for u/{}", status, name); });
  if (!body) return fail(std::move(body.error()));
  auto doc = parse_body(*body, "Reddit parse failed: ");
  if (!doc) return doc;
  const Json* data = member(*doc, "data");
  if (!data) return fail("Reddit response missing data");
  auto karma = unsigned_at(*data, {"total_karma"});
  if (!karma) return fail("Reddit response missing total_karma");
  return Json{{"followers", *karma},
              {"source", "reddit-about-json"},
              {"subscribers", unsigned_at(*data, {"subreddit", "subscribers"}).value_or(0)}};
}

std::string twitch_query_body(std::string_view login) {
  // GraphQL string escapes first; the JSON writer then escapes the query.
  std::string escaped;
  for (unsigned char c : login) {
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      escaped += fmt::format("\\u{:04X}", c);
    } else {
      escaped += static_cast<char>(c);
    }
  }
  const std::string query = "query { user(login: \"" + escaped + "\") { id followers { totalCount } } }";
  return json::dump(Json::array({Json{{"query", query}}}));
}

Result<Json> twitch_public_follower_count(const std::string& username) {
  std::string name = clean_name(username);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name.empty()) return fail("username required");

  const auto e = service_endpoints();
  auto request = service_request(e, "POST", e.twitch_gql + "/gql", 15s);
  request.headers = {{"Client-ID", e.twitch_client_id},
                     {"Content-Type", "application/json"},
                     {"User-Agent", str(kBrowserAgent)}};
  request.body = twitch_query_body(name);
  auto reply = full_text(std::move(request), "Twitch fetch failed: ", "Twitch read failed: ");
  if (!reply) return fail(std::move(reply.error()));
  auto& [status, body] = *reply;
  if (!is_success(status)) return fail(fmt::format("Twitch HTTP {}: {}", status, scalar_prefix(body, 300)));
  auto doc = parse_body(body, "Twitch parse failed: ");
  if (!doc) return doc;
  if (!doc->is_array()) return fail("Twitch response not an array");
  const Json* user = doc->empty() ? nullptr : member((*doc)[0], "data");
  if (user) user = member(*user, "user");
  if (!user || user->is_null()) return fail(fmt::format("Twitch user '{}' not found", name));
  auto followers = unsigned_at(*user, {"followers", "totalCount"});
  if (!followers) return fail("Twitch response missing followers.totalCount");
  return Json{{"followers", *followers}, {"source", "twitch-gql"}};
}

}  // namespace korv::social
