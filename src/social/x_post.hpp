#pragma once
// Publishing a post on X through its API, signed with OAuth 1.0a
// (RFC 5849, HMAC-SHA1) in user context. The four credentials come with
// every call; nothing is stored.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::social {

namespace oauth1 {

using Params = std::vector<std::pair<std::string, std::string>>;

// The base string URI of RFC 5849 section 3.4.1.2: scheme and host in lower
// case, the port only when it is not the scheme's default, then the path.
std::string base_string_uri(std::string_view origin, std::string_view path);

// HMAC-SHA1 signature (Base64) of the request: the protocol and request
// parameters sorted by encoded name and value.
std::string signature(std::string_view method, std::string_view base_uri, const Params& params,
                      std::string_view client_secret, std::string_view token_secret);

// "OAuth " and the parameters as name="value" pairs, sorted, ", " between.
std::string authorization_header(Params params);

}  // namespace oauth1

Result<Json> x_post_tweet(const std::string& text, const std::string& api_key, const std::string& api_secret,
                          const std::string& access_token, const std::string& access_secret);

}  // namespace korv::social
