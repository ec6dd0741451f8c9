#pragma once
// The environment of Node children, assembled from the subsystems that own
// each part of it. This process's own environment is inherited whole; the
// variables below are set (or, for a worker's speech keys, removed) on top.
//
// One-shot children (and the streamed agent turn), in this order:
//   CDP_API_KEY_NAME, CDP_API_KEY_PRIVATE_KEY    secret store, empty when missing
//   KV_TEAM_SUPABASE_REFRESH_TOKEN               team refresh token source, empty when none
//   KV_BRIDGE_ADMIN_TOKEN                        bridge admin token source
//   KV_CREDENTIAL_IPC_PORT, KV_CREDENTIAL_IPC_TOKEN  credential service (started on first use)
//   provider API keys                            provider key injector
//   BUNDLED_PYTHON                               python locator, when found
//   skill credentials                            skill_cred_keys_for_env_injection(),
//                                                never over a row above
//   CPANEL_*                                     website target injector
//   CB_TRADE_KEY_NAME, CB_TRADE_KEY_SECRET       first trade wallet with a key name
// The bridge server child: the CDP pair, the bridge token, the credential
// service, COMSPEC and SystemRoot (fixed Windows values the program expects),
// provider keys, BUNDLED_PYTHON, skill credentials, CPANEL_*.
// Persistent workers: the team token, the bridge token, the credential
// service, provider keys, ELEVENLABS_API_KEY / AZURE_SPEECH_KEY /
// AZURE_SPEECH_REGION (set when stored, otherwise removed), BUNDLED_PYTHON.
//
// Owners plug their part in when they register their commands, e.g.
//   node::env::set_team_refresh_token_source([] { return tokens::team_refresh_token_or_empty(); });
// A source that was never set contributes nothing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace korv::node::env {

// The longest secret that can be saved, and the longest value a child's
// environment takes. The kernel refuses to start a program when any one
// environment string passes 128 KiB ("Argument list too long"), so a longer
// stored value would stop every Node child.
inline constexpr std::size_t kMaxSecretBytes = 64 * 1024;
// Refuses a value past kMaxSecretBytes, `what` naming it ("The API key").
Status check_secret_size(std::string_view what, std::string_view value);

// Each secret is bounded, their sum is not: the kernel also refuses a start
// whose arguments and environment together pass its limit (a quarter of the
// stack limit, 2 MiB by default). What this program sets in a child's
// environment keeps to half that limit less what the child inherits, so
// the other half stays for the arguments.
std::size_t child_environment_budget();
// Refuses a value that, stored, would take the secrets of a one-shot child
// (the widest environment) past that budget: `variable` the name it reaches
// a child under, `what` naming it ("The credential X").
Status check_environment_room(std::string_view what, std::string_view variable, std::string_view value);
// Whether a stored skill credential of this name reaches a child's
// environment (skill_cred_keys_for_env_injection's rule for one name).
bool is_injected_skill_credential(std::string_view key);

// Variables to set on top of the inherited environment, and names to remove
// from it. A later set or remove of the same name replaces the earlier one.
class ChildEnv {
 public:
  ChildEnv() : budget_(child_environment_budget()) {}
  // An environment held to another budget (the save check counts without one).
  explicit ChildEnv(std::size_t budget) : budget_(budget) {}

  // A value holding a NUL byte or past kMaxSecretBytes, or one that would
  // take what this environment sets past its budget, is left out (the name
  // is removed, so no inherited value stands in for it) and said so on
  // standard error, naming the variable: the child and every other call
  // still start. The rows set first (the program's own) are therefore the
  // last to go.
  void set(std::string name, std::string value);
  void remove(std::string name);
  // The value this environment sets for the name (nothing when it does not set it).
  std::optional<std::string> get(std::string_view name) const;
  bool removes(std::string_view name) const;
  // Into the runner's form (inheriting this process's environment).
  process::Environment to_process_env() const;
  // What the variables it sets take in a program's start: each string with
  // its "=" and NUL, and its pointer.
  std::size_t bytes() const;

 private:
  std::map<std::string, std::optional<std::string>, std::less<>> vars_;  // nullopt: removed
  std::size_t budget_;
};

struct CredentialEndpoint {
  std::uint16_t port = 0;
  std::string token;
};

// What the skill-credential store offers the environment assembly.
struct SkillCredentialAccess {
  // skill_cred_keys_for_runtime_access, in its order.
  std::function<std::vector<std::string>()> keys_for_runtime_access;
  // is_business_credential.
  std::function<bool(std::string_view key)> is_business_credential;
  // get_skill_cred_for_business(key, selected_credential_business); nothing
  // when no value is stored or it cannot be read.
  std::function<std::optional<std::string>(std::string_view key)> value_for_selected_business;
};

void set_team_refresh_token_source(std::function<std::string()> source);
void set_bridge_admin_token_source(std::function<std::string()> source);
// Starts the credential service on first use and returns its fixed port and
// token; an error fails the Node call that needed it.
void set_credential_service(std::function<Result<CredentialEndpoint>()> ensure_running);
// inject_provider_keys.
void set_provider_key_injector(std::function<void(ChildEnv&)> inject);
// find_bundled_python_main.
void set_bundled_python_locator(std::function<std::optional<std::string>()> locate);
void set_skill_credentials(SkillCredentialAccess access);
// apply_active_website_target_overrides_to_command.
void set_website_target_injector(std::function<void(ChildEnv&)> inject);
// load_wallets: the JSON value of "wallets.json" or its error.
void set_wallet_loader(std::function<Result<Json>()> load);

// Back to "no source set" (tests).
void reset_sources_for_testing();

// The environment of a one-shot child. Fails only when the credential
// service cannot be started.
Result<ChildEnv> one_shot_environment();
// The environment of the bridge server child; fails like one_shot_environment.
Result<ChildEnv> bridge_environment();
// The environment of a persistent worker; fails like one_shot_environment.
Result<ChildEnv> worker_environment();

// skill_cred_keys_for_runtime_access less every name that is not 1 to 128
// of A-Z, 0-9 and _, the 33 names that only the credential service hands
// out, every business credential and every reserved variable.
std::vector<std::string> skill_cred_keys_for_env_injection();

// Variables that no stored credential may set in a child (an upper-case
// name): those the dynamic loader, the C library, shells, OpenSSL, Node,
// Python and the other runtimes, the network stack and the desktop read to
// change what the child runs or whom it trusts (LD_*, GCONV_PATH, BASH_ENV,
// OPENSSL_*, NODE_*, PYTHON*, PATH, HOME, proxies ...), and those this
// program sets itself (KV_*, CDP_API_KEY_*, BUNDLED_PYTHON ...). A save
// refuses them, and the environment assembly leaves out one stored before.
bool is_reserved_variable(std::string_view name);

// The trade-wallet rule on a loaded wallet list: the first element of type
// "trade" with a text id whose stored key name ("cb_trade_{id}_name") is
// non-empty supplies CB_TRADE_KEY_NAME and CB_TRADE_KEY_SECRET. An entry the
// store cannot read fails, rather than passing for an empty key.
Status add_trade_wallet_keys(ChildEnv& env, const Json& wallets);

}  // namespace korv::node::env
