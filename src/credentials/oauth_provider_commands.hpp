#pragma once
// Connecting an AI provider through the user's own account at that provider,
// querying and removing the connection. The sign-in itself is the Node
// program's ("oauth-login"); these guard it with the Team account boundary and
// store its result with the OAuth credential store.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace korv::credentials {

struct OAuthProviderStatus {
  bool connected = false;
  std::optional<std::string> connection_id;
  std::string provider;
};

// A provider name holding a NUL byte is refused before the store is read (its
// status: not connected). Asynchronous: blocks for the whole sign-in.
Status oauth_connect_provider(const std::string& provider);
std::vector<std::string> list_oauth_providers();
OAuthProviderStatus get_oauth_provider_status(const std::string& provider);
Status delete_oauth_provider(const std::string& provider);

}  // namespace korv::credentials
