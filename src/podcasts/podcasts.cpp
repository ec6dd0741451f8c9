/*
 * Turns a podcast action into a JSON-RPC tool call, posts it to the podcast MCP endpoint and digs
 * the result out of the reply. podcast_browse is the full path: it loads the configured servers,
 * lets gate refuse a disabled one, then calls browse, which builds the call with request and sends
 * it. Bad input is refused before anything is sent. Failures after that become fixed texts for the
 * user, which carry at most the HTTP status and not the service's own message.
 */
#include "podcasts/podcasts.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/unicode_space.hpp"
#include "node/mcp_commands.hpp"
#include "platform/http/http_client.hpp"
#include "social/service_endpoints.hpp"

namespace korv::podcasts {
namespace {

constexpr std::string_view kUnsupported = "Unsupported podcast request";
constexpr std::size_t kMaxReply = 2'000'000;

// The id stays text from here on, so its 24 digits may exceed what a 64-bit integer holds.
bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 24 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

bool is_text(const Json& entry, std::string_view key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string();
}

}  // namespace

// Only the actions named here go through, because the action itself becomes the tool name in the
// call. The first three ignore the query.
Result<Json> request(std::string_view action, std::string_view query) {
  Json arguments;
  if (action == "recent") {
    arguments = {{"what", "episodes"}, {"max_results", 12}, {"language", "en"}};
  } else if (action == "trending") {
    arguments = {{"max_results", 12}, {"language", "en"}};
  } else if (action == "index_stats") {
    arguments = Json::object();
  } else if (action == "get_episodes") {
    if (!all_digits(query)) return fail(std::string(kUnsupported));
    arguments = {{"feed", std::string(query)}, {"max_results", 12}};
  } else if (action == "search_podcasts") {
    const std::string_view trimmed = unicode::trim_unicode_space(query);
    // The limit counts the bytes before trimming: 199 spaces and one letter make 200 and search
    // for that letter, while one more space is refused.
    if (query.size() > 200 || trimmed.empty()) return fail(std::string(kUnsupported));
    arguments = {{"query", std::string(trimmed)}, {"max_results", 12}};
  } else {
    return fail(std::string(kUnsupported));
  }
  return Json{{"id", 1},
              {"jsonrpc", "2.0"},
              {"method", "tools/call"},
              {"params", {{"arguments", std::move(arguments)}, {"name", std::string(action)}}}};
}

Result<Json> browse(std::string_view action, std::string_view query) {
  using namespace std::chrono_literals;
  auto rpc = request(action, query);
  if (!rpc) return fail(std::move(rpc.error()));

  const auto endpoints = social::service_endpoints();
  auto http_request = social::service_request(endpoints, "POST", endpoints.podcast_mcp, 25s);
  http_request.headers = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  http_request.body = json::dump(*rpc);
  http_request.max_response_bytes = kMaxReply;

  // An error status is judged at the head; its body is never read.
  auto reply = http::perform_accepting(http_request, [](const http::Response& head) {
    return head.status >= 200 && head.status <= 299;
  });
  // The checks run from the outside in: no response at all, then a bad status, then trouble with
  // the body. A 503 whose body also broke off is thus reported as a 503.
  if (!reply) {
    const auto& e = reply.error();
    if (!e.response_started) return fail("Podcast service could not be reached. Please retry.");
    if (e.status < 200 || e.status > 299) {
      // Checked before the body, as a reply that arrived.
      return fail("Podcast service returned {}. Please try again later.", http::status_text(e.status));
    }
    if (e.kind == http::ErrorKind::TooLarge) return fail("Podcast response is too large");
    return fail("Incomplete podcast response");
  }
  if (reply->status < 200 || reply->status > 299) {
    return fail("Podcast service returned {}. Please try again later.", http::status_text(reply->status));
  }

  auto doc = json::parse(reply->body);
  if (!doc) return fail("Invalid podcast response");
  const Json empty = Json::object();
  // A reply that is no object, such as [], or has no result reads as an empty object; unless it
  // carries an error, it ends at the last failure below.
  const Json& result = doc->is_object() && doc->contains("result") ? (*doc)["result"] : empty;
  const bool is_error = result.is_object() && result.contains("isError") && result["isError"].is_boolean() &&
                        result["isError"].get<bool>();
  // The error key counts by its presence alone, even with a null value, whereas isError must be
  // the boolean true.
  if ((doc->is_object() && doc->contains("error")) || is_error) {
    return fail("Podcast service could not complete this request. Please retry.");
  }
  if (result.is_object()) {
    // Structured content wins over the text items and is returned as it stands, whatever its JSON
    // type.
    if (auto it = result.find("structuredContent"); it != result.end()) return *it;
    if (auto content = result.find("content"); content != result.end() && content->is_array()) {
      for (const auto& item : *content) {
        if (!item.is_object() || !is_text(item, "text")) continue;
        auto value = json::parse(item["text"].get_ref<const std::string&>());
        // The first item with text decides: if it is not JSON the request fails, and later items
        // are not tried.
        if (!value) return fail("Invalid podcast results");
        return std::move(*value);
      }
    }
  }
  return fail("Missing podcast results");
}

// Blocks only on an explicit "enabled": false in a matching entry. A list that is no array, no
// matching entry, or an enabled key that is absent or not a boolean lets the request through. One
// disabled match is enough, even beside an enabled one.
Status gate(const Json& servers, std::string_view endpoint) {
  if (!servers.is_array()) return {};
  for (const auto& entry : servers) {
    if (!entry.is_object()) continue;
    bool matches = false;
    if (is_text(entry, "id") && entry["id"].get_ref<const std::string&>() == kServerId) {
      matches = true;
    } else if (is_text(entry, "url")) {
      auto url = without_trailing_slashes(entry["url"].get_ref<const std::string&>());
      // An entry whose url is blank or only slashes matches nothing, even when the endpoint is
      // empty too.
      matches = !url.empty() && url == endpoint;
    }
    auto enabled = entry.find("enabled");
    if (matches && enabled != entry.end() && enabled->is_boolean() && !enabled->get<bool>()) {
      return fail(fmt::format("{} is disabled. Enable it in Settings > MCP Servers.", kDisplayName));
    }
  }
  return {};
}

// The setting is checked here and not in browse, and a server list that cannot be loaded stops the
// request. An absent query becomes "", which get_episodes and search_podcasts refuse as
// unsupported.
Result<Json> podcast_browse(const std::string& action, const std::optional<std::string>& query) {
  auto servers = node::get_mcp_servers();
  if (!servers) return fail(std::move(servers.error()));
  if (auto allowed = gate(*servers, social::service_endpoints().podcast_mcp); !allowed) {
    return fail(std::move(allowed.error()));
  }
  return browse(action, query.value_or(""));
}

}  // namespace korv::podcasts
