#include "node/node_environment.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/store_door.hpp"
#include "data/record_secret.hpp"
#include "platform/secrets/secret_store.hpp"

extern char** environ;

namespace korv::node::env {
namespace {

struct Sources {
  std::function<std::string()> team_refresh_token;
  std::function<std::string()> bridge_admin_token;
  std::function<Result<CredentialEndpoint>()> credential_service;
  std::function<void(ChildEnv&)> provider_keys;
  std::function<std::optional<std::string>()> bundled_python;
  SkillCredentialAccess skill_credentials;
  std::function<void(ChildEnv&)> website_target;
  std::function<Result<Json>()> wallets;
};

std::mutex& sources_mutex() {
  static std::mutex m;
  return m;
}
Sources& sources() {
  static auto* s = new Sources();
  return *s;
}
Sources snapshot() {
  std::lock_guard lock(sources_mutex());
  return sources();
}

// Only the credential service hands these out; they never reach a one-shot
// child through its environment.
constexpr std::array<std::string_view, 33> kServiceOnlyKeys = {
    "IMAP_EMAIL", "IMAP_PASSWORD", "IMAP_HOST", "IMAP_PORT", "SMTP_HOST", "SMTP_PORT",
    "DISCORD_BOT_TOKEN", "DISCORD_GUILD_ID", "DISCORD_HOST_ENABLED", "DISCORD_HOST_CHANNELS",
    "DISCORD_HOST_WELCOME_ENABLED", "DISCORD_HOST_WELCOME_MESSAGE", "DISCORD_HOST_MODERATION_ENABLED",
    "DISCORD_HOST_MENTION_ONLY", "DISCORD_HOST_COOLDOWN", "DISCORD_HOST_STATUS", "TELEGRAM_BOT_TOKEN",
    "TELEGRAM_HOST_ENABLED", "TELEGRAM_HOST_CHATS", "TELEGRAM_HOST_MENTION_ONLY", "TELEGRAM_HOST_COOLDOWN",
    "SERPER_API_KEY", "BRAVE_API_KEY", "BRAVE_SEARCH_API_KEY", "CPANEL_HOST", "CPANEL_USER",
    "CPANEL_SSH_KEY", "CPANEL_DOMAIN", "CPANEL_DOCROOT", "BREVO_API_KEY", "PLAID_CLIENT_ID",
    "PLAID_SECRET", "PLAID_ENV"};

// Every variable that no stored credential may set in a child, by the
// program that reads it. A name is compared in upper case (a save folds it
// first; only upper-case names are ever injected), so each row is written so.
struct ReservedVariable {
  std::string_view name;
  bool prefix;  // every name that begins with it
};
constexpr ReservedVariable kReservedVariables[] = {
    // The dynamic loader, ld.so(8) (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT ...),
    // and its macOS counterpart dyld(1).
    {"LD_", true}, {"DYLD_", true},
    // The C library: glibc's list of variables it drops for set-user-id
    // programs (unsecvars.h), then those it reads for locales, time,
    // resolving and memory.
    {"GCONV_PATH", false}, {"GETCONF_DIR", false}, {"GLIBC_TUNABLES", false}, {"HOSTALIASES", false},
    {"LOCALDOMAIN", false}, {"LOCPATH", false}, {"MALLOC_", true}, {"NIS_PATH", false}, {"NLSPATH", false},
    {"RESOLV_HOST_CONF", false}, {"RES_OPTIONS", false}, {"TMPDIR", false}, {"TZDIR", false},
    {"GCONV_", true}, {"LC_", true}, {"LANG", false}, {"LANGUAGE", false}, {"TZ", false},
    {"LIBC_FATAL_STDERR_", false}, {"GMON_OUT_PREFIX", false}, {"POSIXLY_CORRECT", false},
    // Shells, bash(1) and POSIX sh: start-up files, options, prompts run
    // with xtrace, word splitting, cd's search path, exported functions
    // (BASH_FUNC_*), and the programs they and other tools start by name.
    {"BASH_", true}, {"ENV", false}, {"SHELLOPTS", false}, {"BASHOPTS", false}, {"PS1", false}, {"PS2", false},
    {"PS3", false}, {"PS4", false}, {"PROMPT_COMMAND", false}, {"IFS", false}, {"CDPATH", false},
    {"GLOBIGNORE", false}, {"EXECIGNORE", false}, {"HISTFILE", false}, {"INPUTRC", false}, {"ZDOTDIR", false},
    {"SHELL", false}, {"EDITOR", false}, {"VISUAL", false}, {"PAGER", false}, {"BROWSER", false},
    {"TERMINFO", false}, {"TERMINFO_DIRS", false},
    // Commands that pagers run on their own: less's input and output filters
    // and key file, man's pager.
    {"LESSOPEN", false}, {"LESSCLOSE", false}, {"LESSKEY", false}, {"MANPAGER", false},
    // Identity and places of the process.
    {"PATH", false}, {"HOME", false}, {"USER", false}, {"LOGNAME", false}, {"PWD", false}, {"OLDPWD", false},
    {"TMP", false}, {"TEMP", false},
    // OpenSSL (OPENSSL_CONF, OPENSSL_MODULES, OPENSSL_ENGINES ...; the
    // certificate stores SSL_CERT_FILE and SSL_CERT_DIR; CTLOG_FILE), the
    // TLS key log that Node, curl and NSS write, and the CA bundles of curl
    // and Python's requests.
    {"OPENSSL_", true}, {"SSL_", true}, {"CTLOG_FILE", false}, {"RANDFILE", false}, {"SSLKEYLOGFILE", false},
    {"CURL_CA_BUNDLE", false}, {"REQUESTS_CA_BUNDLE", false},
    // The option files of curl ($CURL_HOME/.curlrc) and wget, which can set
    // any option: a proxy, a trust store, an output file.
    {"CURL_HOME", false}, {"WGETRC", false},
    // Node (NODE_OPTIONS, NODE_PATH, NODE_EXTRA_CA_CERTS,
    // NODE_TLS_REJECT_UNAUTHORIZED ...), libuv beneath it, an Electron binary
    // run as Node, npm and corepack, and ICU's data.
    {"NODE_", true}, {"UV_", true}, {"ELECTRON_", true}, {"NPM_CONFIG_", true}, {"COREPACK_", true},
    {"ICU_DATA", false},
    // Python (PYTHONPATH, PYTHONSTARTUP, PYTHONHOME ...), pip, virtual
    // environments; Perl, Ruby and Java, which skills may start too.
    {"PYTHON", true}, {"PIP_", true}, {"VIRTUAL_ENV", false}, {"PERL", true}, {"RUBY", true}, {"GEM_", true},
    {"JAVA_TOOL_OPTIONS", false}, {"_JAVA_OPTIONS", false}, {"JDK_JAVA_OPTIONS", false}, {"CLASSPATH", false},
    // Git and SSH, which the Node program and its tools run.
    {"GIT_", true}, {"SSH_ASKPASS", false}, {"SSH_ASKPASS_REQUIRE", false}, {"SSH_AUTH_SOCK", false},
    // Proxies, read by curl, Node's fetch agents and Python.
    {"HTTP_PROXY", false}, {"HTTPS_PROXY", false}, {"ALL_PROXY", false}, {"NO_PROXY", false},
    {"FTP_PROXY", false},
    // The desktop session: display, session bus, GLib, GTK and WebKit.
    {"DISPLAY", false}, {"WAYLAND_DISPLAY", false}, {"XDG_", true}, {"DBUS_", true}, {"GIO_", true},
    {"GTK_", true}, {"GDK_", true}, {"WEBKIT_", true},
    // The Windows places the Node program reads (also set by this program
    // for the bridge and the wallet tool).
    {"COMSPEC", false}, {"SYSTEMROOT", false}, {"APPDATA", false}, {"LOCALAPPDATA", false},
    {"USERPROFILE", false}, {"HOMEDRIVE", false}, {"HOMEPATH", false}, {"PATHEXT", false},
    // Set by this program for its children.
    {"KV_", true}, {"KORV_", true}, {"CDP_API_KEY_NAME", false}, {"CDP_API_KEY_PRIVATE_KEY", false},
    {"BUNDLED_PYTHON", false}, {"CB_TRADE_KEY_NAME", false}, {"CB_TRADE_KEY_SECRET", false},
    {"TUNNEL_TOKEN", false},
};

constexpr std::array<std::string_view, 3> kWorkerSpeechKeys = {"ELEVENLABS_API_KEY", "AZURE_SPEECH_KEY",
                                                               "AZURE_SPEECH_REGION"};

// A missing entry is set empty; a store that cannot be read fails the
// child's start, which would otherwise run without the key the user saved.
Result<std::string> stored_secret(std::string_view variable, std::string_view account) {
  auto value = data::record_secret(account);
  if (!value) return fail("{} could not be read from the secret store: {}", variable, value.error());
  return value;
}

Status set_stored_secret(ChildEnv& env, std::string_view variable, std::string_view account) {
  auto value = stored_secret(variable, account);
  if (!value) return fail(std::move(value.error()));
  env.set(std::string(variable), std::move(*value));
  return {};
}

Status set_cdp_keys(ChildEnv& env) {
  if (auto st = set_stored_secret(env, "CDP_API_KEY_NAME", "cdp_api_key_name"); !st) return st;
  return set_stored_secret(env, "CDP_API_KEY_PRIVATE_KEY", "cdp_api_key_private_key");
}

// The kernel's own bounds on a program's arguments and environment together:
// never more than 6 MiB whatever the stack limit, never less than 128 KiB.
constexpr std::size_t kKernelArgCeiling = 6 * 1024 * 1024;
constexpr std::size_t kKernelArgFloor = 128 * 1024;
// What the save check counts for the rows it does not assemble: the bridge
// token and the credential service's port and token (each well under this).
constexpr std::size_t kServiceRowsBytes = 512;

std::size_t variable_bytes(std::string_view name, std::string_view value) {
  return name.size() + 1 + value.size() + 1 + sizeof(char*);
}

// Rows shared by both kinds of child, up to the credential service.
Status add_bridge_token_and_service(const Sources& s, ChildEnv& env) {
  if (s.bridge_admin_token) env.set("KV_BRIDGE_ADMIN_TOKEN", s.bridge_admin_token());
  if (s.credential_service) {
    auto endpoint = s.credential_service();
    if (!endpoint) return fail(std::move(endpoint.error()));
    env.set("KV_CREDENTIAL_IPC_PORT", std::to_string(endpoint->port));
    env.set("KV_CREDENTIAL_IPC_TOKEN", endpoint->token);
  }
  return {};
}

void add_team_token(const Sources& s, ChildEnv& env) {
  env.set("KV_TEAM_SUPABASE_REFRESH_TOKEN", s.team_refresh_token ? s.team_refresh_token() : std::string());
}

Status add_tokens_and_service(const Sources& s, ChildEnv& env) {
  add_team_token(s, env);
  return add_bridge_token_and_service(s, env);
}

// The provider keys, a key of an account connected by OAuth derived by a
// helper child: that child's start is its own, not the call's, whose
// environment is not whole yet.
void add_provider_keys(const Sources& s, ChildEnv& env) {
  if (!s.provider_keys) return;
  store_door::Nested gathering;
  s.provider_keys(env);
}

void add_python(const Sources& s, ChildEnv& env) {
  if (!s.bundled_python) return;
  if (auto python = s.bundled_python()) env.set("BUNDLED_PYTHON", *python);
}

std::optional<std::string> skill_value(const Sources& s, std::string_view key) {
  if (!s.skill_credentials.value_for_selected_business) return std::nullopt;
  return s.skill_credentials.value_for_selected_business(key);
}

}  // namespace

Status check_secret_size(std::string_view what, std::string_view value) {
  if (value.size() <= kMaxSecretBytes) return {};
  return fail("{} is too long ({} bytes): a secret can hold at most 64 KiB ({} bytes)", what, value.size(),
              kMaxSecretBytes);
}

void ChildEnv::set(std::string name, std::string value) {
  // The kernel takes an environment string up to its first NUL, and the
  // runner refuses to start a child with such a value at all.
  if (value.find('\0') != std::string::npos) {
    fmt::print(stderr,
               "[node] {} left out of the child's environment: its stored value holds a NUL byte; save it again\n",
               name);
    vars_[std::move(name)] = std::nullopt;
    return;
  }
  if (value.size() > kMaxSecretBytes) {
    fmt::print(stderr,
               "[node] {} left out of the child's environment: its stored value has {} bytes, more than the 64 KiB "
               "a secret can hold; save it again, shorter\n",
               name, value.size());
    vars_[std::move(name)] = std::nullopt;
    return;
  }
  const auto held = vars_.find(name);
  const std::size_t replaced = held != vars_.end() && held->second ? variable_bytes(name, *held->second) : 0;
  if (bytes() - replaced + variable_bytes(name, value) > budget_) {
    fmt::print(stderr,
               "[node] {} left out of the child's environment: with it the secrets in it would take more than the {} "
               "bytes a program's start has room for beside its arguments; delete credentials you no longer use\n",
               name, budget_);
    vars_[std::move(name)] = std::nullopt;
    return;
  }
  vars_[std::move(name)] = std::move(value);
}

std::size_t ChildEnv::bytes() const {
  std::size_t total = 0;
  for (const auto& [name, value] : vars_) {
    if (value) total += variable_bytes(name, *value);
  }
  return total;
}
void ChildEnv::remove(std::string name) { vars_[std::move(name)] = std::nullopt; }

std::optional<std::string> ChildEnv::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

bool ChildEnv::removes(std::string_view name) const {
  auto it = vars_.find(name);
  return it != vars_.end() && !it->second;
}

process::Environment ChildEnv::to_process_env() const {
  process::Environment out;
  out.inherit = true;
  for (const auto& [name, value] : vars_) {
    if (value) out.set[name] = *value;
    else out.unset.push_back(name);
  }
  return out;
}

#define KORV_SETTER(fn, member, type)          \
  void fn(type value) {                        \
    std::lock_guard lock(sources_mutex());     \
    sources().member = std::move(value);       \
  }
KORV_SETTER(set_team_refresh_token_source, team_refresh_token, std::function<std::string()>)
KORV_SETTER(set_bridge_admin_token_source, bridge_admin_token, std::function<std::string()>)
KORV_SETTER(set_credential_service, credential_service, std::function<Result<CredentialEndpoint>()>)
KORV_SETTER(set_provider_key_injector, provider_keys, std::function<void(ChildEnv&)>)
KORV_SETTER(set_bundled_python_locator, bundled_python, std::function<std::optional<std::string>()>)
KORV_SETTER(set_skill_credentials, skill_credentials, SkillCredentialAccess)
KORV_SETTER(set_website_target_injector, website_target, std::function<void(ChildEnv&)>)
KORV_SETTER(set_wallet_loader, wallets, std::function<Result<Json>()>)
#undef KORV_SETTER

void reset_sources_for_testing() {
  std::lock_guard lock(sources_mutex());
  sources() = Sources{};
}

bool is_reserved_variable(std::string_view name) {
  return std::any_of(std::begin(kReservedVariables), std::end(kReservedVariables), [&](const ReservedVariable& row) {
    return row.prefix ? name.starts_with(row.name) : name == row.name;
  });
}

namespace {
// A variable name a child's environment may take from a stored name.
bool is_variable_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool injects(const Sources& s, std::string_view key) {
  if (!is_variable_name(key)) return false;
  if (std::find(kServiceOnlyKeys.begin(), kServiceOnlyKeys.end(), key) != kServiceOnlyKeys.end()) return false;
  if (s.skill_credentials.is_business_credential && s.skill_credentials.is_business_credential(key)) return false;
  return !is_reserved_variable(key);
}
}  // namespace

bool is_injected_skill_credential(std::string_view key) { return injects(snapshot(), key); }

std::vector<std::string> skill_cred_keys_for_env_injection() {
  const Sources s = snapshot();
  std::vector<std::string> out;
  if (!s.skill_credentials.keys_for_runtime_access) return out;
  for (auto& key : s.skill_credentials.keys_for_runtime_access()) {
    if (injects(s, key)) out.push_back(std::move(key));
  }
  return out;
}

Status add_trade_wallet_keys(ChildEnv& env, const Json& wallets) {
  if (!wallets.is_array()) return {};
  for (const auto& wallet : wallets) {
    if (!wallet.is_object()) continue;
    auto type = wallet.find("type");
    auto id = wallet.find("id");
    if (type == wallet.end() || !type->is_string() || *type != "trade") continue;
    if (id == wallet.end() || !id->is_string()) continue;
    const std::string wallet_id = id->get<std::string>();
    auto name = stored_secret("CB_TRADE_KEY_NAME", "cb_trade_" + wallet_id + "_name");
    if (!name) return fail(std::move(name.error()));
    if (name->empty()) continue;
    env.set("CB_TRADE_KEY_NAME", std::move(*name));
    return set_stored_secret(env, "CB_TRADE_KEY_SECRET", "cb_trade_" + wallet_id + "_secret");
  }
  return {};
}

namespace {

// The rows of a one-shot child, in their order; the credential service is
// started and its rows set only with `start_service`.
Status add_one_shot_rows(const Sources& s, ChildEnv& env, bool start_service) {
  if (auto st = set_cdp_keys(env); !st) return st;
  add_team_token(s, env);
  if (start_service) {
    if (auto st = add_bridge_token_and_service(s, env); !st) return st;
  }
  add_provider_keys(s, env);
  add_python(s, env);
  for (const auto& key : skill_cred_keys_for_env_injection()) {
    if (env.get(key)) continue;  // a stored credential never replaces a value set above
    if (auto value = skill_value(s, key)) env.set(key, std::move(*value));
  }
  if (s.website_target) s.website_target(env);
  if (s.wallets) {
    if (auto wallets = s.wallets()) return add_trade_wallet_keys(env, *wallets);
  }
  return {};
}

}  // namespace

Result<ChildEnv> one_shot_environment() {
  const Sources s = snapshot();
  ChildEnv env;
  if (auto st = add_one_shot_rows(s, env, true); !st) return fail(std::move(st.error()));
  return env;
}

std::size_t child_environment_budget() {
  const long reported = ::sysconf(_SC_ARG_MAX);
  std::size_t limit = reported > 0 ? static_cast<std::size_t>(reported) : kKernelArgFloor;
  limit = std::clamp(limit, kKernelArgFloor, kKernelArgCeiling);
  std::size_t inherited = 0;
  for (char** entry = environ; entry && *entry; ++entry) inherited += std::strlen(*entry) + 1 + sizeof(char*);
  const std::size_t half = limit / 2;
  return half > inherited ? half - inherited : 0;
}

Status check_environment_room(std::string_view what, std::string_view variable, std::string_view value) {
  const Sources s = snapshot();
  ChildEnv env(std::numeric_limits<std::size_t>::max());
  if (auto st = add_one_shot_rows(s, env, false); !st) return st;
  env.set(std::string(variable), std::string(value));
  const std::size_t total = env.bytes() + kServiceRowsBytes;
  const std::size_t budget = child_environment_budget();
  if (total <= budget) return {};
  return fail(
      "{} cannot be saved: with it the secrets that Node programs receive would take {} bytes, more than the {} "
      "bytes their environment has room for. Delete a credential you no longer use, or save a shorter value.",
      what, total, budget);
}

Result<ChildEnv> bridge_environment() {
  const Sources s = snapshot();
  ChildEnv env;
  if (auto st = set_cdp_keys(env); !st) return fail(std::move(st.error()));
  if (auto st = add_bridge_token_and_service(s, env); !st) return fail(std::move(st.error()));
  env.set("COMSPEC", "C:\\Windows\\System32\\cmd.exe");
  env.set("SystemRoot", "C:\\Windows");
  add_provider_keys(s, env);
  add_python(s, env);
  for (const auto& key : skill_cred_keys_for_env_injection()) {
    if (env.get(key)) continue;  // a stored credential never replaces a value set above
    if (auto value = skill_value(s, key)) env.set(key, std::move(*value));
  }
  if (s.website_target) s.website_target(env);
  return env;
}

Result<ChildEnv> worker_environment() {
  const Sources s = snapshot();
  ChildEnv env;
  if (auto st = add_tokens_and_service(s, env); !st) return fail(std::move(st.error()));
  add_provider_keys(s, env);
  // The worker never sees this process's own value of the speech keys.
  for (auto key : kWorkerSpeechKeys) {
    auto value = skill_value(s, key);
    if (value && !value->empty()) env.set(std::string(key), std::move(*value));
    else env.remove(std::string(key));
  }
  add_python(s, env);
  return env;
}

}  // namespace korv::node::env
