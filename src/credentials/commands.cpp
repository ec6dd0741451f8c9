// The credential subsystem's IPC commands, and its parts of the Node
// children's environment.
#include "credentials/account_session_tokens.hpp"
#include "credentials/chatgpt_model_verification.hpp"
#include "credentials/credential_ipc_server.hpp"
#include "credentials/oauth_provider_commands.hpp"
#include "credentials/provider_keys.hpp"
#include "credentials/skill_credentials.hpp"
#include "credentials/team_sign_in.hpp"
#include "dispatch/command_table.hpp"
#include "node/node_environment.hpp"
#include "node/node_touches.hpp"

template <>
struct korv::json::Record<korv::credentials::customer_account_boundary::SyncAnswer> {
  using T = korv::credentials::customer_account_boundary::SyncAnswer;
  static constexpr std::string_view name = "SyncAnswer";
  static constexpr auto fields =
      std::make_tuple(korv::json::field("accountId", &T::account_id), korv::json::field("epoch", &T::epoch));
};

template <>
struct korv::json::Record<korv::credentials::AuthSessionStatus> {
  using T = korv::credentials::AuthSessionStatus;
  static constexpr std::string_view name = "AuthSessionStatus";
  static constexpr auto fields = std::make_tuple(korv::json::field("signedOut", &T::signed_out));
};

template <>
struct korv::json::Record<korv::credentials::OAuthProviderStatus> {
  using T = korv::credentials::OAuthProviderStatus;
  static constexpr std::string_view name = "OAuthProviderStatus";
  static constexpr auto fields =
      std::make_tuple(korv::json::field("connected", &T::connected), korv::json::field("connectionId", &T::connection_id),
                      korv::json::field("provider", &T::provider));
};

template <>
struct korv::json::Record<korv::credentials::ChatgptVerification> {
  using T = korv::credentials::ChatgptVerification;
  static constexpr std::string_view name = "ChatgptVerification";
  static constexpr auto fields =
      std::make_tuple(korv::json::field("connectionId", &T::connection_id), korv::json::field("model", &T::model),
                      korv::json::field("verified", &T::verified));
};

namespace korv::credentials {

namespace {

void install_node_environment_sources() {
  namespace env = node::env;
  env::set_team_refresh_token_source(&get_team_refresh_token);
  env::set_credential_service([]() -> Result<env::CredentialEndpoint> {
    auto ipc = credential_ipc();
    if (!ipc) return fail(ipc.error());
    return env::CredentialEndpoint{ipc->port, ipc->token};
  });
  env::set_provider_key_injector(&inject_provider_keys);
  env::set_skill_credentials(env::SkillCredentialAccess{
      .keys_for_runtime_access = &skill_cred_keys_for_runtime_access,
      .is_business_credential = &is_business_credential,
      .value_for_selected_business = [](std::string_view key) -> std::optional<std::string> {
        std::string value = get_skill_cred_for_business(key, selected_credential_business());
        if (value.empty()) return std::nullopt;
        return value;
      },
  });
}

}  // namespace

void register_commands(CommandTable& t) {
  install_node_environment_sources();

  // The saves and deletions change a list of config.json, and may wait for
  // another copy's lock of it: off the window's thread. A key's name is in
  // config.json, its value in the secret store; a save checks the room its
  // value leaves in a Node child's environment, which reads what that
  // environment is built from.
  auto keys = t.touching(Store::Config | Store::Secrets, {});
  constexpr StoreSet kKeys = Store::Config | Store::Secrets;
  // A skill key's save or deletion also removes the Node program's
  // "live_creds.json" of the data folder.
  t.sync_off_window("save_skill_cred", {"key", "value", "businessId"}, &save_skill_cred)
      .reads(node::kChildEnvironmentReads)
      .changes(kKeys | Store::DataFolder);
  t.sync_off_window("get_skill_cred", {"key", "businessId"}, &get_skill_cred);
  t.sync_off_window("list_skill_cred_keys", {}, &list_skill_cred_keys);
  t.sync_off_window("delete_skill_cred", {"key", "businessId"}, &delete_skill_cred)
      .changes(kKeys | Store::DataFolder);
  t.sync_off_window("save_provider_key", {"provider", "key"}, &save_provider_key)
      .reads(node::kChildEnvironmentReads)
      .changes(kKeys);
  t.sync_off_window("get_provider_key", {"provider"}, &get_provider_key);
  t.sync_off_window("list_provider_keys", {}, &list_provider_keys);
  t.sync_off_window("delete_provider_key", {"provider"}, &delete_provider_key).changes(kKeys);
  // The account's tokens live in the secret store alone.
  t.sync_off_window("save_refresh_token", {"token", "allowSignIn"}, &save_refresh_token).changes(Store::Secrets);
  t.sync_off_window("clear_refresh_token", {}, &clear_refresh_token).changes(Store::Secrets);
  t.sync_off_window("get_auth_session_status", {}, &get_auth_session_status);
  t.sync_off_window("get_refresh_token", {}, &get_refresh_token);
  t.sync_off_window("save_team_refresh_token", {"token"}, &save_team_refresh_token).changes(Store::Secrets);
  t.sync_off_window("get_team_refresh_token", {}, &get_team_refresh_token);
  // A sign-in and a verification run a Node child, whose environment and
  // staged credentials are read to start; it asks the credential service
  // (the Team workspace's answers) while it runs, and the credentials it
  // gives back are stored and listed.
  t.async("oauth_connect_provider", {"provider"}, &oauth_connect_provider)
      .reads_to_start(node::kChildEnvironmentReads)
      .reads(Store::Team)
      .changes(kKeys)
      .long_work();
  t.async("verify_chatgpt_model", {"model"}, &verify_chatgpt_model)
      .reads_to_start(node::kChildEnvironmentReads)
      .reads(Store::Team)
      .changes(kKeys);
  t.sync_off_window("list_oauth_providers", {}, &list_oauth_providers);
  t.sync_off_window("get_oauth_provider_status", {"provider"}, &get_oauth_provider_status);
  t.sync_off_window("delete_oauth_provider", {"provider"}, &delete_oauth_provider).changes(kKeys);
  // The signed-in account of this process, under its own lock, checked with
  // the account service: in the order, as it was.
  t.async("workspace_customer_account_sync", {"accessToken"}, &workspace_customer_account_sync)
      .reads(StoreSet::all())
      .changes(StoreSet::all());
}

}  // namespace korv::credentials
