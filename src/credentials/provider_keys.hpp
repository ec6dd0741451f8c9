#pragma once
// API keys of AI providers: one secret-store entry "api_key_{provider}" per
// provider, `providerKeys` in "config.json" listing which have one, and the
// injection of every key into a Node child's environment under the
// provider's variable name. Providers connected through an OAuth account get
// a key derived by the Node program from the stored credentials (cached).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "node/node_environment.hpp"

namespace korv::credentials {

// The variable a provider's key is given as; nullopt for an unknown id.
std::optional<std::string_view> provider_env_var(std::string_view provider);

// Whether the injection sets this variable for some provider.
bool is_provider_key_variable(std::string_view name);

// Refuses a provider name holding a NUL byte ("Invalid provider name: it
// holds a NUL byte"): the store would take it cut short, as another's entry.
Status check_provider_name(std::string_view provider);

// The saved key, "" when there is none or the store fails.
std::string get_provider_key_internal(std::string_view provider);

// Adds the provider keys to a child's environment. May run a Node child of
// its own (the OAuth key derivation), so it is called where blocking is fine.
void inject_provider_keys(node::env::ChildEnv& env);

// IPC command bodies. An empty key deletes; one past node::env::kMaxSecretBytes
// or holding a NUL byte ("Invalid provider key: it holds a NUL byte") is
// refused, and so is a provider name holding one. The look-up never fails: a
// name holding a NUL byte names no entry and reads "".
Status save_provider_key(const std::string& provider, const std::string& key);
std::string get_provider_key(const std::string& provider);
std::vector<std::string> list_provider_keys();
Status delete_provider_key(const std::string& provider);

}  // namespace korv::credentials
