#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "data/data_folder.hpp"
#include "node/node_environment.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "support/temp_dir.hpp"
#include "website/website_targets.hpp"

namespace korv::website {
namespace {

using Env = std::map<std::string, std::string>;

const char* const kVariables[] = {"CPANEL_HOST", "CPANEL_USER", "CPANEL_DOMAIN", "CPANEL_DOCROOT", "CPANEL_SSH_KEY"};

Env exported(const node::env::ChildEnv& env) {
  Env out;
  for (const char* name : kVariables) {
    if (auto value = env.get(name)) out[name] = *value;
  }
  return out;
}

Json target(Json extra = Json::object()) {
  Json t = {{"id", "t1"},          {"name", "Main site"},  {"domain", "example.test"},
            {"docroot", "/public"}, {"host", "host.test"}, {"user", "owner"},
            {"sshKey", "~/.ssh/id"}, {"notes", "n"},        {"businessId", "b1"}};
  for (auto& [k, v] : extra.items()) {
    if (v.is_string() && v == "<absent>") t.erase(k);
    else t[k] = v;
  }
  return t;
}

Json config(Json targets, Json active = "t1", Json business = "b1") {
  Json c = {{"websiteTargets", std::move(targets)}};
  if (!active.is_discarded()) c["activeWebsiteTargetId"] = std::move(active);
  if (!business.is_discarded()) c["activeBusinessId"] = std::move(business);
  return c;
}

const Json kAbsent = Json(Json::value_t::discarded);
const Env kFull = {{"CPANEL_HOST", "host.test"},
                   {"CPANEL_USER", "owner"},
                   {"CPANEL_DOMAIN", "example.test"},
                   {"CPANEL_DOCROOT", "/public"},
                   {"CPANEL_SSH_KEY", "~/.ssh/id"}};

TEST(WebsiteTargets, ConfigurationDecidesWhatTheChildSees) {
  struct Case {
    const char* what;
    Json config;
    Env expected;
  };
  const Case cases[] = {
      {"the active target of the active business", config({target()}), kFull},
      {"no configuration at all", Json::object(), {}},
      {"configuration that is not an object", Json::array({1}), {}},
      {"no active id", config({target()}, kAbsent), {}},
      {"active id not a string", config({target()}, 7), {}},
      {"active id only white space", config({target()}, " \t\u3000"), {}},
      {"active id trimmed before comparing", config({target()}, " t1 "), kFull},
      {"stored id is not trimmed", config({target({{"id", " t1"}})}, " t1 "), {}},
      {"targets not an array", config(Json::object({{"t1", target()}})), {}},
      {"targets empty", config(Json::array()), {}},
      {"target without business", config({target({{"businessId", "<absent>"}})}), {}},
      {"business id not a string", config({target({{"businessId", 1}})}, "t1", 1), {}},
      {"no active business", config({target()}, "t1", kAbsent), {}},
      {"business compared byte for byte", config({target({{"businessId", "B1"}})}), {}},
      {"host only spaces is left out",
       config({target({{"host", "   "}})}),
       {{"CPANEL_USER", "owner"}, {"CPANEL_DOMAIN", "example.test"}, {"CPANEL_DOCROOT", "/public"},
        {"CPANEL_SSH_KEY", "~/.ssh/id"}}},
      {"absent optional fields are left out",
       config({target({{"host", "<absent>"}, {"user", "<absent>"}, {"sshKey", "<absent>"}, {"notes", "<absent>"}})}),
       {{"CPANEL_DOMAIN", "example.test"}, {"CPANEL_DOCROOT", "/public"}}},
      {"a null field makes the entry unreadable", config({target({{"user", nullptr}})}), {}},
      {"a missing required field makes the entry unreadable", config({target({{"name", "<absent>"}})}), {}},
      {"a non-text field makes the entry unreadable", config({target({{"notes", 5}})}), {}},
      {"an entry that is not an object is skipped", config({"t1", 3, target()}), kFull},
      {"padded values keep their spaces",
       config({target({{"user", " owner "}, {"domain", " example.test"}})}),
       {{"CPANEL_HOST", "host.test"}, {"CPANEL_USER", " owner "}, {"CPANEL_DOMAIN", " example.test"},
        {"CPANEL_DOCROOT", "/public"}, {"CPANEL_SSH_KEY", "~/.ssh/id"}}},
      {"blank docroot is not usable: the next match wins",
       config({target({{"docroot", " "}, {"host", "first"}}), target({{"host", "second"}})}),
       {{"CPANEL_HOST", "second"}, {"CPANEL_USER", "owner"}, {"CPANEL_DOMAIN", "example.test"},
        {"CPANEL_DOCROOT", "/public"}, {"CPANEL_SSH_KEY", "~/.ssh/id"}}},
      {"the first usable match wins",
       config({target({{"host", "first"}}), target({{"host", "second"}})}),
       {{"CPANEL_HOST", "first"}, {"CPANEL_USER", "owner"}, {"CPANEL_DOMAIN", "example.test"},
        {"CPANEL_DOCROOT", "/public"}, {"CPANEL_SSH_KEY", "~/.ssh/id"}}},
      {"another business's target of the same id is passed over",
       config({target({{"businessId", "b2"}, {"host", "other"}}), target()}), kFull},
      {"blank domain everywhere", config({target({{"domain", ""}})}), {}},
  };
  for (const auto& c : cases) {
    node::env::ChildEnv env;
    apply_website_target(c.config, env);
    EXPECT_EQ(exported(env), c.expected) << c.what;
    EXPECT_EQ(env.get("notes"), std::nullopt);
  }
}

TEST(WebsiteTargets, BlankFieldsKeepWhatTheChildAlreadyHasOrTheStoredCredential) {
  auto credential = [](std::string_view name) -> std::optional<std::string> {
    if (name == "CPANEL_USER") return "stored-user";
    if (name == "CPANEL_HOST") return "  ";
    return std::nullopt;
  };
  node::env::ChildEnv env;
  env.set("CPANEL_HOST", "from-earlier");
  env.set("CPANEL_SSH_KEY", "from-earlier");
  apply_website_target(config({target({{"user", ""}, {"host", " "}, {"sshKey", "<absent>"}})}), env, credential);
  EXPECT_EQ(exported(env), (Env{{"CPANEL_HOST", "from-earlier"},
                                {"CPANEL_USER", "stored-user"},
                                {"CPANEL_DOMAIN", "example.test"},
                                {"CPANEL_DOCROOT", "/public"},
                                {"CPANEL_SSH_KEY", "from-earlier"}}));

  // A non-blank field wins over the credential.
  node::env::ChildEnv env2;
  apply_website_target(config({target()}), env2, credential);
  EXPECT_EQ(exported(env2), kFull);

  // Without an active target the credential is not consulted.
  node::env::ChildEnv env3;
  apply_website_target(config({target()}, "other"), env3, credential);
  EXPECT_EQ(exported(env3), Env{});
}

TEST(WebsiteTargets, ReadsConfigurationFromDiskAndIgnoresAnUnreadableOne) {
  test::TempDir home("korv-website-targets");
  data::ScopedHomeFolder scoped(home.path());
  auto store = std::make_shared<secrets::MemorySecretStore>();
  secrets::ScopedSecretStore scoped_store{store};
  auto file = home.path() / ".korv" / "config.json";
  struct Case {
    std::string text;
    Env expected;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF" + config({target()}).dump(2), kFull},
      {"{not json", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    test::write_file(file, c.text);
    node::env::ChildEnv env;
    apply_active_website_target_overrides_to_command(env);
    EXPECT_EQ(exported(env), c.expected) << c.text;
  }
  std::filesystem::remove(file);
  node::env::ChildEnv env;
  apply_active_website_target_overrides_to_command(env);
  EXPECT_EQ(exported(env), Env{});
}

}  // namespace
}  // namespace korv::website
