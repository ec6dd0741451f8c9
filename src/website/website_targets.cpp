/*
 * Picks the active business's deploy target out of the configuration and sets its fields as
 * variables on a child's environment. The entry point reads the configuration and passes it on
 * with a credential lookup; apply_website_target then finds the entry and walks kExported, the
 * table that also answers is_website_target_variable. Without a configuration or a matching target
 * the environment stays untouched.
 */
#include "website/website_targets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "credentials/skill_credentials.hpp"
#include "core/unicode_space.hpp"
#include "data/config_store.hpp"

namespace korv::website {

namespace {

bool blank_text(std::string_view text) { return unicode::trim_unicode_space(text).empty(); }

// The variables in the order they are set, with the field each comes from.
constexpr std::array<std::pair<std::string_view, std::string WebsiteTarget::*>, 5> kExported = {{
    {"CPANEL_HOST", &WebsiteTarget::host},
    {"CPANEL_USER", &WebsiteTarget::user},
    {"CPANEL_DOMAIN", &WebsiteTarget::domain},
    {"CPANEL_DOCROOT", &WebsiteTarget::docroot},
    {"CPANEL_SSH_KEY", &WebsiteTarget::ssh_key},
}};

// The pointer leads into `object` and is good only while that lives unchanged. Null means no such
// key or a value that is not text.
const std::string* text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::optional<WebsiteTarget> active_website_target(const Json& config) {
  const std::string* wanted_raw = text_member(config, "activeWebsiteTargetId");
  if (!wanted_raw) return std::nullopt;
  std::string_view wanted = unicode::trim_unicode_space(*wanted_raw);
  if (wanted.empty()) return std::nullopt;
  auto list = config.find("websiteTargets");
  if (list == config.end() || !list->is_array()) return std::nullopt;
  const std::string* business = text_member(config, "activeBusinessId");
  if (!business) return std::nullopt;  // no entry can pass the business test

  for (const Json& entry : *list) {
    // With the replace handler, invalid UTF-8 in an entry becomes U+FFFD instead of making dump
    // throw.
    auto target = json::read<WebsiteTarget>(entry.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!target) continue;
    // WebsiteTarget has no field for the business, so it is read from the raw entry.
    const std::string* owner = text_member(entry, "businessId");
    if (!owner || *owner != *business) continue;
    if (target->id != wanted) continue;
    // The search goes on, so a later entry with the same id can still be chosen.
    if (blank_text(target->domain) || blank_text(target->docroot)) continue;
    return std::move(*target);
  }
  return std::nullopt;
}

// Compares whole names, case included, against the table the export uses, so a row added there
// counts here too.
bool is_website_target_variable(std::string_view name) {
  return std::any_of(kExported.begin(), kExported.end(), [&](const auto& row) { return row.first == name; });
}

void apply_website_target(const Json& config, node::env::ChildEnv& env, const CredentialLookup& credential) {
  auto target = active_website_target(config);
  if (!target) return;
  for (const auto& [variable, member] : kExported) {
    const std::string& value = (*target).*member;
    if (!blank_text(value)) {
      // Blankness is judged on the trimmed text, but the value is set with its white space.
      env.set(std::string(variable), value);
    } else if (credential) {
      // Reached only with a lookup given: calling an empty std::function would throw, and the
      // default argument is one.
      if (auto stored = credential(variable); stored && !blank_text(*stored)) env.set(std::string(variable), *stored);
    }
  }
}

void apply_active_website_target_overrides_to_command(node::env::ChildEnv& env) {
  auto config = data::read_raw_config();
  if (!config) return;
  apply_website_target(*config, env, [](std::string_view name) -> std::optional<std::string> {
    // Runs only for blank fields, and asks for the selected business each time.
    std::string value = credentials::get_skill_cred_for_business(name, credentials::selected_credential_business());
    if (value.empty()) return std::nullopt;
    return value;
  });
}

}  // namespace korv::website
