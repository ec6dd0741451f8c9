#pragma once
// Verifying that one of the ChatGPT account models can be used through the
// connected "openai-codex" account. Stores nothing but the credentials the
// Node program refreshed on the way.
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "credentials/oauth_credential_store.hpp"

namespace korv::credentials {

struct ChatgptVerification {
  std::string connection_id;
  std::string model;
  bool verified = true;
};

// Asynchronous: blocks for the Node call.
Result<ChatgptVerification> verify_chatgpt_model(const std::string& model);

// Stores refreshed credentials of the reply (same ChatGPT account only) and
// turns the reply into the answer. Runs inside the command's scope.
Result<ChatgptVerification> complete_chatgpt_verification(const Json& reply, const std::string& model,
                                                          const OAuthSnapshot& snapshot);

}  // namespace korv::credentials
