#include "credentials/chatgpt_model_verification.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "credentials/customer_account_boundary.hpp"
#include "node/node_api.hpp"

namespace korv::credentials {

namespace boundary = customer_account_boundary;

namespace {

constexpr std::string_view kProvider = "openai-codex";
constexpr std::array<std::string_view, 6> kModels = {"gpt-6-sol",   "gpt-6-luna",   "gpt-6.1-sol",
                                                     "gpt-5.6-sol", "gpt-5.6-luna", "gpt-5.6-terra"};

constexpr std::string_view kUnlisted = "Choose one of the listed ChatGPT account models to verify. No request was sent.";
constexpr std::string_view kUnreadable =
    "ChatGPT account authorization could not be read safely. Reconnect that account and try again. No model has been "
    "changed.";
constexpr std::string_view kGeneralFailure =
    "ChatGPT model verification did not complete successfully. Check your connection and account, then try again. No "
    "model has been changed.";
constexpr std::string_view kUsageLimits =
    "ChatGPT account usage limits prevented verification. Check your account limits and try again later. No model has "
    "been changed.";
constexpr std::string_view kNotVerified =
    "ChatGPT account authorization could not be verified. Reconnect that account in Settings and try again. Your model "
    "selection has not been changed.";
constexpr std::string_view kModelUnavailable =
    "This model is not available through the connected ChatGPT account. Choose another model and verify it. Your saved "
    "provider and model have not been changed.";
constexpr std::string_view kChangedOrUnsaved =
    "Account connection changed or could not be saved. Reconnect and verify the selected model again.";

// Texts of the Node program that reach the user as they are.
constexpr std::array<std::string_view, 6> kRecognised = {kUnlisted,    kUnreadable,   kGeneralFailure,
                                                         kUsageLimits, kNotVerified, kModelUnavailable};

std::unexpected<std::string> general_failure() { return fail(std::string(kGeneralFailure)); }

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

Json member_or_null(const Json& object, const char* name) {
  const Json* m = member(object, name);
  return m ? *m : Json();
}

Result<ChatgptVerification> verify_in_scope(const std::string& model, const boundary::WorkerLease& lease) {
  auto scope = lease.enter();
  if (!scope) return fail(scope.error());
  auto snapshot = boundary::with_current_account([&] { return oauth_snapshot(kProvider); });
  if (!snapshot) return fail(snapshot.error());
  auto stored = Json::parse(snapshot->credentials, nullptr, false);
  if (stored.is_discarded() || !chatgpt_credentials_valid(stored)) return fail(std::string(kUnreadable));

  Result<std::string> out = general_failure();
  {
    auto staged = stage_oauth_credentials(snapshot->credentials);
    if (!staged) return general_failure();
    out = node::run_node_api_without_provider_keys({"oauth-verify-model", model, staged->argument()},
                                                    {{2, node::Road::Reference}});
  }  // the staged file is gone before anything else happens
  if (!out) return general_failure();
  if (auto still = boundary::check(); !still) return fail(still.error());
  auto reply = Json::parse(*out, nullptr, false);
  if (reply.is_discarded()) return general_failure();
  return complete_chatgpt_verification(reply, model, *snapshot);
}

}  // namespace

Result<ChatgptVerification> complete_chatgpt_verification(const Json& reply, const std::string& model,
                                                          const OAuthSnapshot& snapshot) {
  const Json* success = member(reply, "success");
  bool succeeded = success && *success == true;
  const Json* data = member(reply, "data");
  bool verified = false;
  if (succeeded && data) {
    const Json* v = member(*data, "verified");
    const Json* m = member(*data, "model");
    const Json* creds = member(*data, "newCredentials");
    verified = v && *v == true && m && m->is_string() && m->get_ref<const std::string&>() == model && creds &&
               creds->is_object();
  }

  // Refreshed credentials sit in `data` of a success, at the top of a failure.
  const Json* returned = nullptr;
  if (succeeded) returned = data ? member(*data, "newCredentials") : nullptr;
  else returned = member(reply, "newCredentials");

  std::string connection_id;
  if (returned) {
    auto stored = Json::parse(snapshot.credentials, nullptr, false);
    if (stored.is_discarded()) return general_failure();
    if (!chatgpt_credentials_valid(*returned)) return general_failure();
    // Credentials of another ChatGPT account are never stored by a verification.
    if (member_or_null(*returned, "accountId") != member_or_null(stored, "accountId")) return general_failure();
    std::string text = json::dump(*returned);
    auto committed = boundary::with_current_account(
        [&] { return oauth_commit_if_current(kProvider, snapshot, text, /*new_revision=*/false); });
    if (!committed) return fail(std::string(kChangedOrUnsaved));
    connection_id = *committed;
  } else {
    auto committed = boundary::with_current_account(
        [&] { return oauth_commit_if_current(kProvider, snapshot, snapshot.credentials, /*new_revision=*/false); });
    if (!committed) return fail(std::string(kConnectionChanged));
    connection_id = *committed;
  }

  if (verified) return ChatgptVerification{connection_id, model, true};
  const Json* error = member(reply, "error");
  if (error && error->is_string()) {
    const auto& text = error->get_ref<const std::string&>();
    if (std::find(kRecognised.begin(), kRecognised.end(), text) != kRecognised.end()) return fail(text);
  }
  return general_failure();
}

Result<ChatgptVerification> verify_chatgpt_model(const std::string& model) {
  if (std::find(kModels.begin(), kModels.end(), model) == kModels.end()) return fail(std::string(kUnlisted));
  auto lease = boundary::worker_lease();
  if (!lease) return fail(lease.error());
  try {
    return verify_in_scope(model, *lease);
  } catch (const std::exception&) {
    return general_failure();
  }
}

}  // namespace korv::credentials
