#pragma once
// Where the social counters, X posting and podcast browsing send their
// requests: the built-in production services, or what the installation's
// "service-endpoints.json" in the resource folder names instead:
//
//   {"discord": "https://...", "xApi": "...", "xWeb": "...", "tiktokWeb": "...",
//    "redditWeb": "...", "twitchGql": "...", "twitchClientId": "...",
//    "podcastMcp": "https://.../mcp", "trustPem": "ca.pem"}
//
// Origins take the fixed paths appended; `podcastMcp` is the whole endpoint;
// `trustPem` (relative to the resource folder unless absolute) is the PEM
// file these requests trust in place of the system's store. A missing file,
// key or non-text value keeps the built-in value. Read afresh on every call.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_client.hpp"

namespace korv::social {

struct ServiceEndpoints {
  std::string discord = "https://discord.com";
  std::string x_api = "https://api.x.com";
  std::string x_web = "https://x.com";
  std::string tiktok_web = "https://www.tiktok.com";
  std::string reddit_web = "https://www.reddit.com";
  std::string twitch_gql = "https://gql.twitch.tv";
  std::string twitch_client_id = "kimne78kx3ncx6brgo4mv6wki5h1ko";
  std::string podcast_mcp = "https://podcasts.korvane.com/mcp";
  std::optional<std::filesystem::path> trust_pem;
};

ServiceEndpoints service_endpoints();

// A request to one of these services: method, URL, the time limit for the
// whole exchange (the testing override below wins) and the trusted PEM file.
http::Request service_request(const ServiceEndpoints& endpoints, std::string method, std::string url,
                              std::chrono::milliseconds timeout);

// Replaces every service request's time limit (tests of slow replies);
// nullopt restores the commands' own limits.
void set_request_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

// The product's web address inside the app and channel-list agents.
inline constexpr std::string_view kAppAgent = "Korvane (https://korvane.com, 1.0)";

}  // namespace korv::social
