#include "social/x_post.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/unicode_space.hpp"
#include "platform/crypto.hpp"
#include "social/service_endpoints.hpp"
#include "social/web_text.hpp"

namespace korv::social {

namespace oauth1 {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Params encoded_sorted(const Params& params) {
  Params out;
  out.reserve(params.size());
  for (const auto& [name, value] : params) out.emplace_back(percent_encode(name), percent_encode(value));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string base_string_uri(std::string_view origin, std::string_view path) {
  std::string_view rest = origin;
  std::string scheme;
  if (auto at = rest.find("://"); at != std::string_view::npos) {
    scheme = lower(rest.substr(0, at));
    rest.remove_prefix(at + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  std::string authority = lower(rest);
  // A bracketed IPv6 host keeps its colons; the port follows the bracket.
  const std::size_t host_end = authority.starts_with('[') ? authority.find(']') : 0;
  if (auto colon = authority.find(':', host_end == std::string::npos ? 0 : host_end); colon != std::string::npos) {
    std::string_view port = std::string_view(authority).substr(colon + 1);
    if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80") || port.empty()) {
      authority.resize(colon);
    }
  }
  return scheme + "://" + authority + std::string(path);
}

std::string signature(std::string_view method, std::string_view base_uri, const Params& params,
                      std::string_view client_secret, std::string_view token_secret) {
  std::string normalized;
  for (const auto& [name, value] : encoded_sorted(params)) {
    if (!normalized.empty()) normalized += '&';
    normalized += name + "=" + value;
  }
  const std::string base = fmt::format("{}&{}&{}", method, percent_encode(base_uri), percent_encode(normalized));
  const std::string key = percent_encode(client_secret) + "&" + percent_encode(token_secret);
  return crypto::base64_encode(crypto::hmac_sha1(key, base));
}

std::string authorization_header(Params params) {
  std::string header = "OAuth ";
  bool first = true;
  for (const auto& [name, value] : encoded_sorted(params)) {
    if (!first) header += ", ";
    first = false;
    header += name + "=\"" + value + "\"";
  }
  return header;
}

}  // namespace oauth1

namespace {

// Nanoseconds since the epoch in hex, then the process id in hex.
Result<std::string> make_nonce() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail("the system clock is set before 1970");
  const auto nanos = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  std::string hex;
  for (unsigned __int128 n = nanos; n > 0 || hex.empty(); n >>= 4) hex.insert(hex.begin(), "0123456789abcdef"[n & 0xF]);
  return hex + fmt::format("{:x}", static_cast<std::uint32_t>(::getpid()));
}

Result<std::string> make_timestamp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail("the system clock is set before 1970");
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

using unicode::trimmed;

}  // namespace

Result<Json> x_post_tweet(const std::string& text, const std::string& api_key, const std::string& api_secret,
                          const std::string& access_token, const std::string& access_secret) {
  using namespace std::chrono_literals;
  const std::string post = trimmed(text);
  if (post.empty()) return fail("tweet text required");
  if (auto n = scalar_count(post); n > 280) return fail(fmt::format("tweet too long: {} chars (max 280)", n));
  const std::string key = trimmed(api_key);
  const std::string secret = trimmed(api_secret);
  const std::string token = trimmed(access_token);
  const std::string token_secret = trimmed(access_secret);
  if (key.empty() || secret.empty() || token.empty() || token_secret.empty()) {
    return fail(
        "All four X OAuth 1.0a credentials are required (API Key, API Secret, Access Token, Access Token Secret). Set "
        "them in Settings → Social Media → X / Twitter.");
  }
  auto nonce = make_nonce();
  if (!nonce) return fail(std::move(nonce.error()));
  auto timestamp = make_timestamp();
  if (!timestamp) return fail(std::move(timestamp.error()));

  const auto e = service_endpoints();
  oauth1::Params params{{"oauth_consumer_key", key},   {"oauth_nonce", *nonce},
                        {"oauth_signature_method", "HMAC-SHA1"}, {"oauth_timestamp", *timestamp},
                        {"oauth_token", token},        {"oauth_version", "1.0"}};
  params.emplace_back("oauth_signature", oauth1::signature("POST", oauth1::base_string_uri(e.x_api, "/2/tweets"),
                                                           params, secret, token_secret));

  auto request = service_request(e, "POST", e.x_api + "/2/tweets", 15s);
  request.headers = {{"Authorization", oauth1::authorization_header(std::move(params))},
                     {"Content-Type", "application/json"},
                     {"User-Agent", std::string(kAppAgent)}};
  request.body = json::dump(Json{{"text", post}});

  auto reply = http::perform(request);
  if (!reply && !reply.error().response_started) return fail(fmt::format("X post failed: {}", reply.error().message));
  if (!reply) return fail(fmt::format("X read failed: {}", reply.error().message));
  const std::string body = body_text(*reply);
  if (!is_success(reply->status)) return fail(fmt::format("X HTTP {}: {}", reply->status, scalar_prefix(body, 500)));
  auto doc = json::parse(body);
  if (!doc) return fail(fmt::format("X parse failed: {}", doc.error()));
  auto data = doc->is_object() ? doc->find("data") : doc->end();
  if (!doc->is_object() || data == doc->end()) {
    return fail(fmt::format("X response missing data: {}", scalar_prefix(body, 200)));
  }
  auto field = [&](std::string_view name, const std::string& otherwise) {
    if (data->is_object()) {
      if (auto it = data->find(name); it != data->end() && it->is_string()) return it->get<std::string>();
    }
    return otherwise;
  };
  return Json{{"id", field("id", "")}, {"text", field("text", post)}};
}

}  // namespace korv::social
