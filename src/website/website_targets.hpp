#pragma once
// Website deploy targets: the user's list in "config.json" (`websiteTargets`,
// the active one named by `activeWebsiteTargetId`) and the export of the
// active business's active target to child processes as CPANEL_HOST,
// CPANEL_USER, CPANEL_DOMAIN, CPANEL_DOCROOT and CPANEL_SSH_KEY.
//
// The export only adds variables and never fails: whenever anything is
// missing, unreadable or blank the command is left as it is. The
// configuration is read afresh on every call. Launchers call it once per
// child, after the skill credentials and before the trade-wallet keys; it is
// plugged into the Node child environment by this folder's register_commands.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "node/node_environment.hpp"

namespace korv::website {

struct WebsiteTarget {
  std::string id;
  std::string name;
  std::string domain;
  std::string docroot;
  std::string host;
  std::string user;
  std::string ssh_key;
  std::string notes;
};

// Whether the export sets a variable of this name (CPANEL_HOST ...): a
// stored credential of that name can reach a child through it.
bool is_website_target_variable(std::string_view name);

// A stored credential of the selected business by name; nothing when none.
using CredentialLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The active target of this configuration: the first entry of
// `websiteTargets` that reads as a target, belongs to `activeBusinessId`
// (both texts, equal byte for byte), carries exactly the trimmed
// `activeWebsiteTargetId` as its id and has a non-blank domain and docroot.
std::optional<WebsiteTarget> active_website_target(const Json& config);

// Sets the active target's non-blank fields (untrimmed) on the environment.
// A blank field takes the stored credential of the same name when there is
// one, and otherwise leaves the variable as the environment has it.
void apply_website_target(const Json& config, node::env::ChildEnv& env, const CredentialLookup& credential = {});

// The same with the configuration read from disk (an unreadable one exports
// nothing) and the selected business's skill credentials.
void apply_active_website_target_overrides_to_command(node::env::ChildEnv& env);

}  // namespace korv::website

template <>
struct korv::json::Record<korv::website::WebsiteTarget> {
  using T = korv::website::WebsiteTarget;
  static constexpr std::string_view name = "WebsiteTarget";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("domain", &T::domain), field("docroot", &T::docroot),
      field_default("host", &T::host), field_default("user", &T::user), field_default("sshKey", &T::ssh_key),
      field_default("notes", &T::notes));
};
