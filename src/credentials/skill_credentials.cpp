#include "credentials/skill_credentials.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "core/caller_name.hpp"
#include "credentials/config_lists.hpp"
#include "credentials/provider_keys.hpp"
#include "data/config_store.hpp"
#include "node/node_environment.hpp"
#include "platform/secrets/secret_store.hpp"
#include "website/website_targets.hpp"

namespace korv::credentials {

namespace {

constexpr std::string_view kSkillKeysList = "skillCredKeys";
constexpr std::array<std::string_view, 10> kBusinessPrefixes = {
    "TWITTER_", "DISCORD_", "INSTAGRAM_", "YOUTUBE_", "TIKTOK_",
    "SPACES_",  "GA4_",     "LINKEDIN_",  "TELEGRAM_", "FACEBOOK_"};
constexpr std::array<std::string_view, 3> kSpeechNames = {"ELEVENLABS_API_KEY", "AZURE_SPEECH_KEY",
                                                           "AZURE_SPEECH_REGION"};

std::string global_entry(std::string_view name) { return "skill_cred_" + std::string(name); }

std::string entry_for(std::string_view name, std::string_view business) {
  if (!is_business_credential(name)) return global_entry(name);
  return "skill_cred_business_" + std::string(business) + "_" + std::string(name);
}

// The stored value, nullopt when missing or unreadable.
std::optional<std::string> read_entry(const std::string& entry) {
  auto value = secrets::store().get(entry);
  if (!value || !value->has_value()) return std::nullopt;
  return **value;
}

Status check_name(std::string_view name) { return names::check_no_nul("credential name", name); }

// The given business, else the selected one. One holding a NUL is refused
// where it names the entry; a global name ignores the business, whichever.
Result<std::string> business_of(std::string_view name, const std::optional<std::string>& business_id) {
  std::string business = business_id ? *business_id : selected_credential_business();
  if (is_business_credential(name)) {
    if (auto checked = names::check_no_nul("business id", business); !checked) return fail(std::move(checked.error()));
  }
  return business;
}

// Whether a stored value of this name reaches a child's environment: as the
// variable of its name, or as a website target's field left blank.
bool reaches_child_environment(std::string_view key) {
  return node::env::is_injected_skill_credential(key) || website::is_website_target_variable(key);
}

void remove_live_creds_file() {
  auto dir = data::data_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::remove(*dir / "live_creds.json", ec);
}

}  // namespace

bool is_business_credential(std::string_view name) {
  return std::any_of(kBusinessPrefixes.begin(), kBusinessPrefixes.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

std::string selected_credential_business() { return config_text("activeBusinessId"); }

std::string get_skill_cred_for_business(std::string_view name, std::string_view business_id) {
  bool business = is_business_credential(name);
  if (business && business_id.empty()) return "";
  // Such a name would reach the store cut short, as another entry's.
  if (!paths::usable(name) || (business && !paths::usable(business_id))) return "";
  if (auto value = read_entry(entry_for(name, business_id))) return *value;
  if (!business) return "";
  // Business credentials saved before per-business storage stay readable for
  // the one business that owned them.
  auto legacy_owner = config_text("legacySocialCredentialBusinessId");
  if (legacy_owner.empty() || legacy_owner != business_id) return "";
  return read_entry(global_entry(name)).value_or("");
}

std::vector<std::string> skill_cred_keys_for_runtime_access() {
  std::vector<std::string> names = config_string_list(kSkillKeysList);
  for (auto speech : kSpeechNames) {
    if (std::find(names.begin(), names.end(), speech) == names.end()) names.emplace_back(speech);
  }
  return names;
}

bool has_skill_key_characters(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool is_allowed_skill_credential_key(std::string_view name) {
  if (!has_skill_key_characters(name)) return false;
  if (std::find(kSpeechNames.begin(), kSpeechNames.end(), name) != kSpeechNames.end()) return true;
  if (is_business_credential(name)) return true;
  auto names = skill_cred_keys_for_runtime_access();
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool has_storable_name_characters(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

Status check_skill_cred_name(std::string_view key) {
  if (auto checked = check_name(key); !checked) return checked;
  if (!has_storable_name_characters(key)) {
    return fail("Invalid credential name: use 1 to 128 of the characters A-Z, a-z, 0-9, _ and -");
  }
  // Only names of A-Z, 0-9 and _ become variables of a Node child, but a
  // variable some program reads in lower case (http_proxy) is refused in
  // any case all the same.
  std::string upper(key);
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (node::env::is_reserved_variable(upper) || is_provider_key_variable(upper)) {
    return fail("The credential name {} is reserved for the system", key);
  }
  return {};
}

namespace {

Status store_skill_cred(const std::string& key, const std::string& value, const std::optional<std::string>& business_id) {
  auto chosen = business_of(key, business_id);
  if (!chosen) return fail(std::move(chosen.error()));
  const std::string& business = *chosen;
  if (is_business_credential(key) && business.empty()) {
    return fail("Select a business before saving its social connection.");
  }
  if (auto stored = secrets::store().set(entry_for(key, business), value); !stored) {
    return fail("Failed to save credential: {}", stored.error());
  }
  auto config = data::read_raw_config();
  if (!config) return fail(config.error());
  auto listed = string_members(*config, kSkillKeysList);
  if (std::find(listed.begin(), listed.end(), key) == listed.end()) {
    if (auto written = update_config_list(kSkillKeysList, key, ListChange::Add); !written) return written;
  }
  remove_live_creds_file();
  return {};
}

}  // namespace

Status save_skill_cred(const std::string& key, const std::string& value, const std::optional<std::string>& business_id) {
  if (auto checked = check_skill_cred_name(key); !checked) return checked;
  const std::string what = fmt::format("The credential {}", key);
  if (reaches_child_environment(key)) {
    // No environment string can carry a NUL: the child would not start.
    if (auto checked = names::check_no_nul(fmt::format("value of the credential {}", key), value); !checked) {
      return checked;
    }
  }
  if (auto checked = node::env::check_secret_size(what, value); !checked) return checked;
  if (node::env::is_injected_skill_credential(key)) {
    if (auto room = node::env::check_environment_room(what, key, value); !room) return room;
  }
  return store_skill_cred(key, value, business_id);
}

std::string get_skill_cred(const std::string& key, const std::optional<std::string>& business_id) {
  // A name or business holding a NUL names no entry: it reads as a missing one.
  return get_skill_cred_for_business(key, business_id ? *business_id : selected_credential_business());
}

std::vector<std::string> list_skill_cred_keys() { return config_string_list(kSkillKeysList); }

Status delete_skill_cred(const std::string& key, const std::optional<std::string>& business_id) {
  if (auto checked = check_name(key); !checked) return checked;
  // An empty business entry hides a legacy global value for the legacy business.
  if (is_business_credential(key)) return store_skill_cred(key, "", business_id);
  if (auto removed = secrets::store().remove(global_entry(key)); !removed) {
    return fail("Failed to delete credential: {}", removed.error());
  }
  return update_config_list(kSkillKeysList, key, ListChange::Remove);
}

}  // namespace korv::credentials
