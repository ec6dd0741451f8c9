#pragma once
// Audience figures read straight from the social networks: a Discord
// server's channels and member or online count, X followers (API with a
// bearer token, or the public profile page), TikTok followers, Reddit karma
// and Twitch followers. One request each, to the hosts of
// service_endpoints(); every id or name put into a path is percent-encoded
// as one segment.
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::social {

Result<Json> discord_list_channels();
Result<Json> discord_guild_count(const std::string& server_id, const std::string& bot_token);
Result<Json> x_user_followers(const std::string& username, const std::string& bearer_token);
Result<Json> x_public_follower_count(const std::string& username);
Result<Json> tiktok_public_follower_count(const std::string& username);
Result<Json> reddit_public_user_karma(const std::string& username);
Result<Json> twitch_public_follower_count(const std::string& username);

// The Twitch request body: the name escaped for the GraphQL string, the
// query then written as JSON.
std::string twitch_query_body(std::string_view login);

}  // namespace korv::social
