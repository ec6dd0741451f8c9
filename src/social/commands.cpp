// Social post queue, community announcements and posts, media providers and
// the tool proxy: every command forwards one Node method (forward/forward.hpp)
// and reads the reply with "Failed to parse response: {}" for one that is
// not JSON. The follower counters, X posting and podcast browsing make their
// own requests; the sync ones block, so they run off the event loop.
#include "core/json.hpp"
#include "dispatch/command_table.hpp"
#include "forward/forward.hpp"
#include "node/api_response.hpp"
#include "podcasts/podcasts.hpp"
#include "social/follower_counts.hpp"
#include "social/x_post.hpp"

namespace korv::social {
namespace {

// The data form with a fallback text of its own for a failed reply that
// carries no `error` text (a Node error reading "Unknown error" stays that).
template <const std::string_view& Fallback>
Result<std::string> data_or(std::string_view reply) {
  auto data = node::unwrap_json(reply, node::kParseResponse, Fallback);
  if (!data) return fail(std::move(data.error()));
  return json::dump(*data);
}

constexpr std::string_view kNoDestinations = "Could not resolve announcement destinations.";
constexpr std::string_view kAnnouncementFailed = "Community announcement failed.";

}  // namespace

void register_commands(CommandTable& t) {
  // The Discord counts read the selected business's bot credentials (its
  // name from config.json, its value from the secret store); the other
  // counters and the post take what they are given and ask only the web.
  constexpr StoreSet kSkillCredentials = Store::Config | Store::Businesses | Store::Secrets;
  t.sync_off_window("discord_list_channels", {}, &discord_list_channels).reads(kSkillCredentials);
  t.sync_off_window("discord_guild_count", {"serverId", "botToken"}, &discord_guild_count).reads(kSkillCredentials);
  t.sync_off_window("x_user_followers", {"username", "bearerToken"}, &x_user_followers).touches_nothing();
  t.sync_off_window("x_public_follower_count", {"username"}, &x_public_follower_count).touches_nothing();
  t.sync_off_window("tiktok_public_follower_count", {"username"}, &tiktok_public_follower_count).touches_nothing();
  t.sync_off_window("reddit_public_user_karma", {"username"}, &reddit_public_user_karma).touches_nothing();
  t.sync_off_window("twitch_public_follower_count", {"username"}, &twitch_public_follower_count).touches_nothing();
  t.sync_off_window("x_post_tweet", {"text", "apiKey", "apiSecret", "accessToken", "accessSecret"}, &x_post_tweet)
      .touches_nothing();
  // The MCP server list in config.json says whether the podcast server may be asked.
  t.async("podcast_browse", {"action", "query"}, &podcasts::podcast_browse).reads(Store::Config);

  using namespace forward;
  // The avatar and voice are the agent's own record.
  constexpr RowTouches kChangesAgent{{}, Store::Agents, true};
  register_rows(t, {
      // Social post queue.
      {"social_posts_compose", "social-posts-compose", {text("requestJson")}, response_data, changes_records},
      {"social_posts_send_now", "social-posts-send-now", {text("id")}, response_bool, changes_records},
      {"social_posts_cancel", "social-posts-cancel", {text("id")}, response_bool, changes_records},
      {"social_posts_save", "social-posts-save", {text("rowJson")}, response_data, changes_records},
      {"social_posts_delete", "social-posts-delete", {text("id")}, response_bool, changes_records},
      {"social_posts_counts", "social-posts-counts", {opt_text("filterJson", "{}")}, response_data, reads_records},
      {"social_posts_list", "social-posts-list", {opt_text("filterJson", "{}")}, response_data, reads_records},

      // Community announcements and posts; the announcement's payload goes
      // through a file past 2000 bytes.
      {"social_connections", "social-connections", {}, response_data, reads_records},
      {"community_post_connections", "community-post-connections", {}, response_data, reads_records},
      {"community_announcement_destinations", "community-announcement-destinations", {opt_text("businessId")},
       data_or<kNoDestinations>, reads_records},
      {"community_announcement_send", "community-announcement-send", {text("payloadJson").spilled()},
       data_or<kAnnouncementFailed>, changes_records},
      {"community_post_run_now", "community-post-run-now",
       {text("configJson"), opt_text("languageCode"), opt_text("jobId")}, response_data, changes_records},

      // Media providers and the tool proxy. An absent business id is left
      // out of the tool proxy's list; its parameters go through a file past
      // 2000 bytes.
      {"runway_test", "runway-test", {}, response_data, reads_no_records},
      {"heygen_test", "heygen-test", {}, response_data, reads_no_records},
      {"heygen_list_voices", "heygen-list-voices", {}, response_data, reads_no_records},
      {"heygen_list_avatars", "heygen-list-avatars", {}, response_data, reads_no_records},
      {"agent_set_heygen", "agent-set-heygen", {text("id"), text("avatarId"), text("voiceId")}, response_data,
       kChangesAgent},
      // A tool may do anything the Node program can.
      Row{"tool_call_proxy", "tool-call-proxy",
          {text("name"), text("params").spilled(), opt_text("businessId").omitted_when_absent()}, response_data,
          open_ended}
          .lasting(),
  });
}

}  // namespace korv::social
