#include <gtest/gtest.h>

#include "credentials/customer_account_boundary.hpp"
#include "credentials/oauth_credential_store.hpp"
#include "credentials/provider_keys.hpp"
#include "credentials_fixture.hpp"
#include "support/fake_node.hpp"

namespace korv::test {
namespace {

namespace boundary = credentials::customer_account_boundary;
using Op = secrets::MemorySecretStore::Op;

class ProviderKeysTest : public CredentialsTest {
 protected:
  node::env::ChildEnv inject() {
    node::env::ChildEnv env;
    credentials::inject_provider_keys(env);
    return env;
  }
  // Stores OAuth credentials for a provider inside a scope of the verified account.
  void connect_oauth(const std::string& provider, const std::string& text) {
    auto scope = boundary::enter();
    ASSERT_TRUE(scope) << scope.error();
    auto saved = boundary::with_current_account_status(
        [&] { return credentials::save_oauth_credentials_internal(provider, text); });
    ASSERT_TRUE(saved) << saved.error();
  }
  std::string stored_oauth(const std::string& provider) {
    auto scope = boundary::enter();
    if (!scope) return "(no scope)";
    auto s = boundary::with_current_account([&] { return credentials::oauth_snapshot(provider); });
    return s ? s->credentials : s.error();
  }
  void set_cache_ms(std::uint64_t ms) {
    cache_ms_ = ms;
    credentials::oauth_testing::set_cache_clock([this] { return cache_ms_.load(); });
  }

  std::atomic<std::uint64_t> cache_ms_{1'000'000};
};

TEST_F(ProviderKeysTest, SaveDeleteAndTheProviderList) {
  write_config(Json{{"providerKeys", {"openai", 5}}, {"theme", "dark"}});
  ASSERT_TRUE(credentials::save_provider_key("anthropic", "sk-ant"));
  ASSERT_TRUE(credentials::save_provider_key("anthropic", "sk-ant-2"));
  EXPECT_EQ(config()["providerKeys"], (Json{"openai", 5, "anthropic"}));
  EXPECT_EQ(store().peek("api_key_anthropic"), "sk-ant-2");
  EXPECT_EQ(credentials::get_provider_key("anthropic"), "sk-ant-2");
  EXPECT_EQ(credentials::get_provider_key("mistral"), "");

  ASSERT_TRUE(credentials::delete_provider_key("openai"));
  EXPECT_EQ(config()["providerKeys"], (Json{5, "anthropic"}));
  EXPECT_EQ(credentials::list_provider_keys(), std::vector<std::string>{"anthropic"});
  EXPECT_EQ(config()["theme"], "dark");

  // An empty key is a deletion.
  ASSERT_TRUE(credentials::save_provider_key("anthropic", ""));
  EXPECT_FALSE(store().peek("api_key_anthropic"));
  EXPECT_EQ(config()["providerKeys"], (Json{5}));
  // The key itself never lands in the file.
  EXPECT_EQ(config_text().find("sk-ant"), std::string::npos);
}

TEST_F(ProviderKeysTest, StoreAndConfigurationFailures) {
  store().fail_next(Op::Set, 1, "locked");
  EXPECT_EQ(credentials::save_provider_key("openai", "k").error(), "Failed to save provider key: locked");
  EXPECT_TRUE(credentials::list_provider_keys().empty());

  ASSERT_TRUE(credentials::save_provider_key("openai", "k"));
  store().fail_account(Op::Remove, "api_key_openai", "locked");
  EXPECT_EQ(credentials::delete_provider_key("openai").error(), "Failed to delete provider key: locked");
  EXPECT_EQ(credentials::save_provider_key("openai", "").error(), "Failed to delete provider key: locked");
  EXPECT_EQ(credentials::list_provider_keys(), std::vector<std::string>{"openai"});
  store().clear_failures();

  std::string broken = "{\"providerKeys\": [\"openai\"], \"pinHash\": \"x\"" + std::string(300, ' ');
  write_config(broken);
  EXPECT_FALSE(credentials::save_provider_key("google", "g"));
  EXPECT_FALSE(credentials::delete_provider_key("openai"));
  EXPECT_EQ(config_text(), broken);
  EXPECT_TRUE(credentials::list_provider_keys().empty());
}

TEST_F(ProviderKeysTest, EveryListedProviderGetsItsVariable) {
  write_config(Json{{"providerKeys", {"meta", "huggingface", "kimi", "not-a-provider"}}});
  ASSERT_TRUE(store().set("api_key_meta", "k-meta"));
  ASSERT_TRUE(store().set("api_key_huggingface", "k-hf"));
  ASSERT_TRUE(store().set("api_key_kimi", "k-kimi"));
  ASSERT_TRUE(store().set("api_key_not-a-provider", "k-x"));
  ASSERT_TRUE(store().set("api_key_openai", "k-unlisted"));  // stored but not listed
  auto env = inject();
  EXPECT_EQ(env.get("MODEL_API_KEY"), "k-meta");
  EXPECT_EQ(env.get("HF_API_TOKEN"), "k-hf");
  EXPECT_EQ(env.get("MOONSHOT_API_KEY"), "k-kimi");
  EXPECT_FALSE(env.get("OPENAI_API_KEY"));
  EXPECT_EQ(credentials::get_provider_key("not-a-provider"), "k-x");
  EXPECT_FALSE(credentials::provider_env_var("not-a-provider"));
  EXPECT_FALSE(credentials::provider_env_var("OpenAI"));
}

TEST_F(ProviderKeysTest, LegacyKey) {
  struct Case {
    const char* what;
    Json config;
    std::optional<std::string> saved_google;
    std::vector<std::pair<std::string, std::optional<std::string>>> expect;
  };
  std::vector<Case> cases = {
      {"no provider named", Json::object(), std::nullopt,
       {{"ANTHROPIC_API_KEY", "legacy"}, {"GEMINI_API_KEY", std::nullopt}}},
      {"not text", Json{{"llmProvider", 7}}, std::nullopt, {{"ANTHROPIC_API_KEY", "legacy"}}},
      {"google", Json{{"llmProvider", "google"}}, std::nullopt,
       {{"GOOGLE_API_KEY", "legacy"}, {"GEMINI_API_KEY", "legacy"}, {"ANTHROPIC_API_KEY", std::nullopt}}},
      {"google with its own key", Json{{"llmProvider", "google"}, {"providerKeys", {"google"}}}, "saved",
       {{"GOOGLE_API_KEY", "saved"}, {"GEMINI_API_KEY", "legacy"}}},
      {"empty provider", Json{{"llmProvider", ""}}, std::nullopt,
       {{"ANTHROPIC_API_KEY", std::nullopt}, {"GEMINI_API_KEY", std::nullopt}}},
  };
  for (const auto& c : cases) {
    write_config(c.config);
    ASSERT_TRUE(store().set("api_key", "legacy"));
    if (c.saved_google) ASSERT_TRUE(store().set("api_key_google", *c.saved_google));
    else ASSERT_TRUE(store().remove("api_key_google"));
    auto env = inject();
    for (const auto& [name, value] : c.expect) EXPECT_EQ(env.get(name), value) << c.what << " " << name;
  }
}

TEST_F(ProviderKeysTest, SavedKeyWinsOverAnOAuthAccount) {
  verify(kAccountA);
  write_config(Json{{"providerKeys", {"openai"}}, {"oauthProviders", {"openai"}}});
  ASSERT_TRUE(store().set("api_key_openai", "sk-saved"));
  FakeNode node;
  EXPECT_EQ(inject().get("OPENAI_API_KEY"), "sk-saved");
  EXPECT_EQ(node.count(), 0u);
}

TEST_F(ProviderKeysTest, OAuthKeyIsDerivedCachedAndItsRefreshStored) {
  set_cache_ms(1'000'000);
  verify(kAccountA, 80000);
  connect_oauth("anthropic", R"({"access":"a1","accountId":"x"})");
  FakeNode node([](const NodeCall&) -> Result<std::string> {
    return R"({"success":true,"data":{"apiKey":"derived-1","newCredentials":{"access":"a2","accountId":"x"}}})";
  });

  auto env = inject();
  EXPECT_EQ(env.get("ANTHROPIC_API_KEY"), "derived-1");
  ASSERT_EQ(node.count(), 1u);
  auto call = node.calls()[0];
  ASSERT_EQ(call.args.size(), 3u);
  EXPECT_EQ(call.args[0], "oauth-get-api-key");
  EXPECT_EQ(call.args[1], "anthropic");
  EXPECT_EQ(call.args[2], R"({"access":"a1","accountId":"x"})");
  EXPECT_TRUE(call.raw_args[2].starts_with("@kvmsg:"));
  for (const auto& path : call.staged_paths) EXPECT_FALSE(std::filesystem::exists(path));  // gone after the call
  EXPECT_EQ(stored_oauth("anthropic"), R"({"access":"a2","accountId":"x"})");

  // Reused for 300 s without another Node call, fetched again afterwards.
  set_cache_ms(1'000'000 + 299'999);
  EXPECT_EQ(inject().get("ANTHROPIC_API_KEY"), "derived-1");
  EXPECT_EQ(node.count(), 1u);
  set_cache_ms(1'000'000 + 300'000);
  inject();
  EXPECT_EQ(node.count(), 2u);
}

TEST_F(ProviderKeysTest, FailedDerivationIsRememberedForAMinute) {
  set_cache_ms(5'000'000);
  verify(kAccountA, 80000);
  connect_oauth("openai-codex", R"({"access":"a","refresh":"r","accountId":"x","expires":1})");
  struct Case {
    const char* what;
    Result<std::string> reply;
  };
  std::vector<Case> cases = {
      {"no key in the reply", std::string(R"({"success":true,"data":{}})")},
      {"not a success", std::string(R"({"success":"true","data":{"apiKey":"k"}})")},
      {"not JSON", std::string("oops")},
      {"call failed", fail("Node helper failed: boom")},
  };
  std::uint64_t t = 5'000'000;
  for (const auto& c : cases) {
    FakeNode node([&](const NodeCall&) { return c.reply; });
    t += 120'000;
    set_cache_ms(t);
    EXPECT_FALSE(inject().get("OPENAI_CODEX_API_KEY")) << c.what;
    EXPECT_EQ(node.count(), 1u) << c.what;
    set_cache_ms(t + 59'999);
    inject();
    EXPECT_EQ(node.count(), 1u) << c.what;
    set_cache_ms(t + 60'000);
    inject();
    EXPECT_EQ(node.count(), 2u) << c.what;
  }
}

TEST_F(ProviderKeysTest, WithoutATeamAccountNothingIsFetchedOrCached) {
  write_config(Json{{"oauthProviders", {"anthropic"}}});
  FakeNode node([](const NodeCall&) -> Result<std::string> { return R"({"success":true,"data":{"apiKey":"k"}})"; });
  EXPECT_FALSE(inject().get("ANTHROPIC_API_KEY"));
  EXPECT_EQ(node.count(), 0u);

  verify(kAccountA);
  connect_oauth("anthropic", "{\"access\":\"a\"}");
  EXPECT_EQ(inject().get("ANTHROPIC_API_KEY"), "k");  // at once: nothing was cached before
  EXPECT_EQ(node.count(), 1u);
}

TEST_F(ProviderKeysTest, RefreshThatWouldBreakTheConnectionIsNotStored) {
  verify(kAccountA);
  std::string original = R"({"access":"a","accountId":"x","expires":1,"refresh":"r"})";
  connect_oauth("openai-codex", original);
  for (const char* reply : {R"({"success":true,"data":{"apiKey":"k1","newCredentials":null}})",
                            R"({"success":true,"data":{"apiKey":"k1","newCredentials":{"access":"only"}}})"}) {
    credentials::oauth_testing::reset();
    FakeNode node([&](const NodeCall&) -> Result<std::string> { return std::string(reply); });
    EXPECT_EQ(inject().get("OPENAI_CODEX_API_KEY"), "k1") << reply;
    EXPECT_EQ(stored_oauth("openai-codex"), original) << reply;
  }
}

TEST_F(ProviderKeysTest, CallerScopeIsUnchangedAfterwards) {
  verify(kAccountA);
  connect_oauth("anthropic", "{\"access\":\"a\"}");
  FakeNode node([](const NodeCall&) -> Result<std::string> { return R"({"success":true,"data":{"apiKey":"k"}})"; });
  auto scope = boundary::enter();
  ASSERT_TRUE(scope);
  inject();
  ASSERT_TRUE(boundary::lock());
  // Still inside the caller's own (now stale) scope.
  EXPECT_EQ(boundary::check().error(), std::string(boundary::kDenied));
}

}  // namespace
}  // namespace korv::test
