#include "credentials/provider_keys.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/caller_name.hpp"
#include "core/store_door.hpp"
#include "credentials/config_lists.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "credentials/oauth_credential_store.hpp"
#include "data/config_store.hpp"
#include "data/record_secret.hpp"
#include "node/node_api.hpp"
#include "node/node_environment.hpp"
#include "platform/secrets/secret_store.hpp"

namespace korv::credentials {

namespace boundary = customer_account_boundary;

namespace {

constexpr std::string_view kProviderKeysList = "providerKeys";
constexpr std::uint64_t kDerivedKeyTtlMs = 300000;
constexpr std::uint64_t kFailedDerivationTtlMs = 60000;

constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kProviderVariables = {{
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"openai", "OPENAI_API_KEY"},
    {"openai-codex", "OPENAI_CODEX_API_KEY"},
    {"google", "GOOGLE_API_KEY"},
    {"xai", "XAI_API_KEY"},
    {"glm", "GLM_API_KEY"},
    {"groq", "GROQ_API_KEY"},
    {"kimi", "MOONSHOT_API_KEY"},
    {"meta", "MODEL_API_KEY"},
    {"qwen", "DASHSCOPE_API_KEY"},
    {"cohere", "COHERE_API_KEY"},
    {"nvidia", "NVIDIA_API_KEY"},
    {"mistral", "MISTRAL_API_KEY"},
    {"minimax", "MINIMAX_API_KEY"},
    {"bedrock", "BEDROCK_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},
    {"together", "TOGETHER_API_KEY"},
    {"perplexity", "PERPLEXITY_API_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"},
    {"huggingface", "HF_API_TOKEN"},
    {"github-models", "GITHUB_MODELS_API_KEY"},
    {"github-copilot", "GITHUB_COPILOT_API_KEY"},
}};

std::string key_entry(std::string_view provider) { return "api_key_" + std::string(provider); }

// Refreshed credentials a reply carries, when they are usable: a reply that
// would replace working credentials with something else stores nothing.
std::optional<std::string> usable_new_credentials(std::string_view provider, const Json& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("newCredentials");
  if (it == data.end() || !it->is_object()) return std::nullopt;
  if (provider == "openai-codex" && !chatgpt_credentials_valid(*it)) return std::nullopt;
  return json::dump(*it);
}

// The key the Node program derives from the provider's OAuth account. Failures
// that say something about the provider's answer are remembered for a minute;
// those that depend on the Team account or local storage are retried next time.
std::optional<std::string> fetch_oauth_api_key(const std::string& provider) {
  if (auto cached = cached_oauth_api_key(provider)) {
    if (cached->empty()) return std::nullopt;
    return cached;
  }
  auto lease = boundary::worker_lease();
  if (!lease) return std::nullopt;
  auto scope = lease->enter();
  if (!scope) return std::nullopt;

  auto snapshot = boundary::with_current_account([&] { return oauth_snapshot(provider); });
  if (!snapshot || snapshot->credentials.empty()) return std::nullopt;

  Result<std::string> out = fail("");
  {
    auto staged = stage_oauth_credentials(snapshot->credentials);
    if (!staged) return std::nullopt;
    // The key is for the environment of the call's own child, still being
    // built: this helper's start is not the call's.
    store_door::Nested helper;
    out = node::run_node_api_without_provider_keys({"oauth-get-api-key", provider, staged->argument()},
                                                    {{2, node::Road::Reference}});
  }  // the staged file goes as soon as the call has returned
  auto remember_failure = [&] {
    cache_oauth_api_key_result(provider, "", kFailedDerivationTtlMs);
    return std::nullopt;
  };
  if (!out) return remember_failure();
  auto reply = Json::parse(*out, nullptr, false);
  if (reply.is_discarded()) return remember_failure();
  auto success = reply.is_object() ? reply.find("success") : reply.end();
  if (!reply.is_object() || success == reply.end() || *success != true) return remember_failure();

  Json data = reply.contains("data") ? reply["data"] : Json();
  std::string text = usable_new_credentials(provider, data).value_or(snapshot->credentials);
  auto committed = boundary::with_current_account(
      [&] { return oauth_commit_if_current(provider, *snapshot, text, /*new_revision=*/false); });
  if (!committed) return std::nullopt;

  if (data.is_object()) {
    auto key = data.find("apiKey");
    if (key != data.end() && key->is_string() && !key->get_ref<const std::string&>().empty()) {
      cache_oauth_api_key_result(provider, key->get<std::string>(), kDerivedKeyTtlMs);
      return key->get<std::string>();
    }
  }
  return remember_failure();
}

}  // namespace

Status check_provider_name(std::string_view provider) { return names::check_no_nul("provider name", provider); }

bool is_provider_key_variable(std::string_view name) {
  return name == "GEMINI_API_KEY" || std::any_of(kProviderVariables.begin(), kProviderVariables.end(),
                                                 [&](const auto& row) { return row.second == name; });
}

std::optional<std::string_view> provider_env_var(std::string_view provider) {
  for (const auto& [id, variable] : kProviderVariables) {
    if (id == provider) return variable;
  }
  return std::nullopt;
}

std::string get_provider_key_internal(std::string_view provider) {
  auto key = secrets::store().get(key_entry(provider));
  if (!key || !key->has_value()) return "";
  return **key;
}

void inject_provider_keys(node::env::ChildEnv& env) {
  // The settings' own key, as get_config shows it.
  const std::string legacy_key = data::record_secret("api_key").value_or("");

  Json config = data::read_raw_config().value_or(Json::object());
  std::string legacy_provider = "anthropic";
  if (config.is_object()) {
    if (auto it = config.find("llmProvider"); it != config.end() && it->is_string()) legacy_provider = it->get<std::string>();
  }

  std::set<std::string> candidates;
  for (auto& id : string_members(config, kProviderKeysList)) candidates.insert(std::move(id));
  for (auto& id : string_members(config, "oauthProviders")) candidates.insert(std::move(id));

  std::set<std::string, std::less<>> set_names;
  for (const auto& provider : candidates) {
    std::string key = get_provider_key_internal(provider);
    if (key.empty()) key = fetch_oauth_api_key(provider).value_or("");
    auto variable = provider_env_var(provider);
    if (key.empty() || !variable) continue;
    env.set(std::string(*variable), key);
    set_names.emplace(*variable);
  }

  if (!legacy_key.empty()) {
    // A key saved for the legacy provider itself wins over the legacy key.
    if (auto variable = provider_env_var(legacy_provider); variable && !set_names.contains(*variable)) {
      env.set(std::string(*variable), legacy_key);
    }
    if (legacy_provider == "google") env.set("GEMINI_API_KEY", legacy_key);
  }
}

Status save_provider_key(const std::string& provider, const std::string& key) {
  if (auto checked = check_provider_name(provider); !checked) return checked;
  if (key.empty()) return delete_provider_key(provider);
  // The key reaches Node children's environment, which cannot carry a NUL.
  if (auto checked = names::check_no_nul("provider key", key); !checked) return checked;
  if (auto checked = node::env::check_secret_size("The provider key", key); !checked) return checked;
  if (auto variable = provider_env_var(provider)) {
    if (auto room = node::env::check_environment_room("The provider key", *variable, key); !room) return room;
  }
  if (auto stored = secrets::store().set(key_entry(provider), key); !stored) {
    return fail("Failed to save provider key: {}", stored.error());
  }
  return update_config_list(kProviderKeysList, provider, ListChange::Add);
}

std::string get_provider_key(const std::string& provider) {
  // No entry can have such a name: it reads as a missing one.
  if (!check_provider_name(provider)) return "";
  return get_provider_key_internal(provider);
}

std::vector<std::string> list_provider_keys() { return config_string_list(kProviderKeysList); }

Status delete_provider_key(const std::string& provider) {
  if (auto checked = check_provider_name(provider); !checked) return checked;
  // Deleting a missing entry succeeds; a key the store failed to delete is
  // still there, so the list keeps naming it.
  if (auto removed = secrets::store().remove(key_entry(provider)); !removed) {
    return fail("Failed to delete provider key: {}", removed.error());
  }
  return update_config_list(kProviderKeysList, provider, ListChange::Remove);
}

}  // namespace korv::credentials
