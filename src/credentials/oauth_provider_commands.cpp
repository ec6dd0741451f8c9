#include "credentials/oauth_provider_commands.hpp"

#include <exception>

#include "core/store_door.hpp"
#include "core/caller_path.hpp"
#include "credentials/config_lists.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "credentials/oauth_credential_store.hpp"
#include "credentials/provider_keys.hpp"
#include "node/node_api.hpp"

namespace korv::credentials {

namespace boundary = customer_account_boundary;

namespace {

constexpr std::string_view kFailed = "Account connection failed. Reconnect in Settings and try again.";
constexpr std::string_view kInvalidResponse = "Account connection returned an invalid response. Reconnect and try again.";
constexpr std::string_view kChatgptUnreadable =
    "ChatGPT account authorization could not be read safely. Reconnect that account and try again. No model has been "
    "changed.";

Status connect_in_scope(const std::string& provider, const boundary::WorkerLease& lease) {
  auto scope = lease.enter();
  if (!scope) return fail(scope.error());
  auto expected = boundary::with_current_account([&] { return oauth_snapshot(provider); });
  if (!expected) return fail(expected.error());

  // No lock is held while the sign-in runs, however long it takes.
  auto out = node::run_node_api_without_provider_keys({"oauth-login", provider});
  if (!out) return fail(std::string(kFailed));
  auto reply = Json::parse(*out, nullptr, false);
  if (reply.is_discarded()) return fail(std::string(kInvalidResponse));
  if (!reply.is_object() || reply.value("success", Json()) != true) return fail(std::string(kFailed));
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return fail(std::string(kInvalidResponse));
  if (provider == "openai-codex" && !chatgpt_credentials_valid(*data)) return fail(std::string(kChatgptUnreadable));

  std::string text = json::dump(*data);
  // The sign-in took minutes perhaps: its key is a short change now.
  store_door::ShortChange storing(Store::Config | Store::Secrets);
  auto committed = boundary::with_current_account(
      [&] { return oauth_commit_if_current(provider, *expected, text, /*new_revision=*/true); });
  if (!committed) return fail(committed.error());
  return {};
}

}  // namespace

Status oauth_connect_provider(const std::string& provider) {
  if (auto checked = check_provider_name(provider); !checked) return checked;
  auto lease = boundary::worker_lease();
  if (!lease) return fail(lease.error());
  try {
    return connect_in_scope(provider, *lease);
  } catch (const std::exception&) {
    return fail("Account connection did not complete. Reconnect and try again.");
  }
}

std::vector<std::string> list_oauth_providers() {
  std::vector<std::string> listed;
  for (auto& provider : config_string_list("oauthProviders")) {
    if (provider == "openai-codex" && !get_oauth_provider_status(provider).connected) continue;
    listed.push_back(std::move(provider));
  }
  return listed;
}

OAuthProviderStatus get_oauth_provider_status(const std::string& provider) {
  OAuthProviderStatus status{false, std::nullopt, provider};
  // No entry can be named so: the store would read another provider's.
  if (!paths::usable(provider)) return status;
  auto scope = boundary::enter();
  if (!scope) return status;
  auto snapshot = boundary::with_current_account([&] { return oauth_snapshot(provider); });
  if (!snapshot || snapshot->credentials.empty()) return status;
  if (provider == "openai-codex") {
    auto parsed = Json::parse(snapshot->credentials, nullptr, false);
    if (parsed.is_discarded() || !chatgpt_credentials_valid(parsed)) return status;
  }
  status.connected = true;
  status.connection_id = snapshot->connection_id;
  return status;
}

Status delete_oauth_provider(const std::string& provider) {
  if (auto checked = check_provider_name(provider); !checked) return checked;
  auto scope = boundary::enter();
  if (!scope) return fail(scope.error());
  return boundary::with_current_account_status([&] { return save_oauth_credentials_internal(provider, ""); });
}

}  // namespace korv::credentials
