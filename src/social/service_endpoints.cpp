#include "social/service_endpoints.hpp"

#include <atomic>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/resource_dir.hpp"

namespace korv::social {
namespace {

std::atomic<long long> g_timeout_override{-1};

void take_text(const Json& doc, std::string_view key, std::string& into) {
  auto it = doc.find(key);
  if (it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) into = it->get<std::string>();
}

void trim_slashes(std::string& origin) {
  while (origin.ends_with('/')) origin.pop_back();
}

}  // namespace

ServiceEndpoints service_endpoints() {
  ServiceEndpoints e;
  auto dir = resources::resource_dir();
  if (!dir) return e;
  auto text = files::read_file(*dir / "service-endpoints.json");
  if (!text) return e;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return e;
  take_text(*doc, "discord", e.discord);
  take_text(*doc, "xApi", e.x_api);
  take_text(*doc, "xWeb", e.x_web);
  take_text(*doc, "tiktokWeb", e.tiktok_web);
  take_text(*doc, "redditWeb", e.reddit_web);
  take_text(*doc, "twitchGql", e.twitch_gql);
  take_text(*doc, "twitchClientId", e.twitch_client_id);
  take_text(*doc, "podcastMcp", e.podcast_mcp);
  for (auto* origin : {&e.discord, &e.x_api, &e.x_web, &e.tiktok_web, &e.reddit_web, &e.twitch_gql}) {
    trim_slashes(*origin);
  }
  std::string pem;
  take_text(*doc, "trustPem", pem);
  if (!pem.empty()) {
    std::filesystem::path path(pem);
    e.trust_pem = path.is_absolute() ? path : *dir / path;
  }
  return e;
}

http::Request service_request(const ServiceEndpoints& endpoints, std::string method, std::string url,
                              std::chrono::milliseconds timeout) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (long long override_ms = g_timeout_override.load(); override_ms >= 0) {
    timeout = std::chrono::milliseconds(override_ms);
  }
  r.timeout = timeout;
  r.connect_timeout = std::min(timeout, r.connect_timeout);
  r.follow_redirects = false;
  r.trust_pem = endpoints.trust_pem;
  return r;
}

void set_request_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  g_timeout_override.store(timeout ? timeout->count() : -1);
}

}  // namespace korv::social
