// Names that become secret-store entries, against the test session's real
// keyring: libsecret takes every attribute as a C string, so a name holding
// a NUL byte would reach the owner's entry of the name before it.
#include <gtest/gtest.h>

#include <functional>

#include "core/files.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "credentials/oauth_credential_store.hpp"
#include "credentials/oauth_provider_commands.hpp"
#include "credentials/provider_keys.hpp"
#include "credentials/skill_credentials.hpp"
#include "credentials_fixture.hpp"
#include "platform/secrets/libsecret_store.hpp"
#include "support/keyring.hpp"

namespace korv::test {
namespace {

namespace boundary = credentials::customer_account_boundary;
using namespace std::string_literals;

// What a call answered, as one text.
template <class T>
std::string answer(const Result<T>& r) {
  if (!r) return "error: " + r.error();
  if constexpr (std::is_void_v<T>) return "done";
  else return "value: " + *r;
}
// A look-up that never fails.
std::string answer(const std::string& value) { return "value: " + value; }

class SecretEntryNames : public CredentialsTest {
 protected:
  void SetUp() override {
    CredentialsTest::SetUp();
    KORV_REQUIRE_REAL_KEYRING();
    keyring_ = std::make_shared<secrets::LibsecretStore>("korvane-test-" + files::random_name_part());
    real_.emplace(keyring_);
    verify(kAccountA);
    auto scope = boundary::enter();
    ASSERT_TRUE(scope) << scope.error();
    scope_.emplace(std::move(*scope));
    seed_owner_entries();
  }
  // The owner's entries, which no call with a NUL may change.
  void seed_owner_entries() {
    ASSERT_TRUE(credentials::save_provider_key("acme", "sk-owner"));
    ASSERT_TRUE(credentials::save_skill_cred("TWITTER_API_KEY", "tw-owner", "bizA"s));
    ASSERT_TRUE(credentials::save_skill_cred("ELEVENLABS_API_KEY", "el-owner", std::nullopt));
    ASSERT_TRUE(boundary::with_current_account_status(
        [] { return credentials::save_oauth_credentials_internal("acme", "{\"owner\":1}"); }));
    select_business(std::nullopt);
    ASSERT_TRUE(keyring_->remove("skill_cred_business_bizA"));
  }
  // The owner's lists, and the business selected in the application.
  void select_business(const std::optional<std::string>& business) {
    Json config{{"providerKeys", {"acme"}}, {"skillCredKeys", {"TWITTER_API_KEY", "ELEVENLABS_API_KEY"}}};
    if (business) config["activeBusinessId"] = *business;
    write_config(config);
  }
  void TearDown() override {
    for (const char* entry : {"api_key_acme", "api_key_acme-test", "skill_cred_business_bizA_TWITTER_API_KEY",
                              "skill_cred_business_bizA-evil_TWITTER_API_KEY", "skill_cred_ELEVENLABS_API_KEY", "skill_cred_business_bizA",
                              "oauth_credentials_acme"})
      if (keyring_) (void)keyring_->remove(entry);
    scope_.reset();
    real_.reset();
    CredentialsTest::TearDown();
  }
  std::string stored(const std::string& entry) {
    auto value = keyring_->get(entry);
    if (!value) return "error: " + value.error();
    return value->value_or("(none)");
  }
  std::string oauth_text() {
    auto s = boundary::with_current_account([] { return credentials::oauth_snapshot("acme"); });
    return s ? s->credentials : "error: " + s.error();
  }
  void expect_owner_entries_unchanged() {
    EXPECT_EQ(stored("api_key_acme"), "sk-owner");
    EXPECT_EQ(stored("skill_cred_business_bizA_TWITTER_API_KEY"), "tw-owner");
    EXPECT_EQ(stored("skill_cred_ELEVENLABS_API_KEY"), "el-owner");
    EXPECT_EQ(stored("skill_cred_business_bizA"), "(none)") << "the business id cut short at its NUL";
    EXPECT_EQ(oauth_text(), "{\"owner\":1}");
    EXPECT_EQ(credentials::list_provider_keys(), std::vector<std::string>{"acme"});
    EXPECT_EQ(credentials::list_skill_cred_keys(),
              (std::vector<std::string>{"TWITTER_API_KEY", "ELEVENLABS_API_KEY"}));
  }

  std::shared_ptr<secrets::LibsecretStore> keyring_;
  std::optional<secrets::ScopedSecretStore> real_;
  std::optional<boundary::Scope> scope_;
};

TEST_F(SecretEntryNames, ANameHoldingANulIsRefusedAndNoOtherEntryChanges) {
  const std::string provider = "acme\0-test"s;
  const std::string business = "bizA\0evil"s;
  const std::string name = "ELEVENLABS_API_KEY\0-old"s;
  const std::string bad_provider = "error: Invalid provider name: it holds a NUL byte";
  const std::string bad_business = "error: Invalid business id: it holds a NUL byte";
  const std::string bad_name = "error: Invalid credential name: it holds a NUL byte";
  struct Row {
    const char* call;
    std::function<std::string()> run;
    std::string expected;
  };
  const Row rows[] = {
      {"save_provider_key", [&] { return answer(credentials::save_provider_key(provider, "sk-evil")); }, bad_provider},
      {"save_provider_key, empty key", [&] { return answer(credentials::save_provider_key(provider, "")); },
       bad_provider},
      // No entry can be named so: a look-up reads it as a missing entry.
      {"get_provider_key", [&] { return answer(credentials::get_provider_key(provider)); }, "value: "},
      {"delete_provider_key", [&] { return answer(credentials::delete_provider_key(provider)); }, bad_provider},
      {"save_skill_cred, business", [&] { return answer(credentials::save_skill_cred("TWITTER_API_KEY", "tw-evil", business)); },
       bad_business},
      {"save_skill_cred, a business id cut to the owner's entry",
       [&] { return answer(credentials::save_skill_cred("TWITTER_API_KEY", "tw-evil", "bizA_TWITTER_API_KEY\0x"s)); },
       bad_business},
      {"save_skill_cred, the selected business",
       [&] {
         select_business("bizA_TWITTER_API_KEY\0x"s);
         return answer(credentials::save_skill_cred("TWITTER_API_KEY", "tw-evil", std::nullopt));
       },
       bad_business},
      {"get_skill_cred, business", [&] { return answer(credentials::get_skill_cred("TWITTER_API_KEY", business)); },
       "value: "},
      {"delete_skill_cred, business", [&] { return answer(credentials::delete_skill_cred("TWITTER_API_KEY", business)); },
       bad_business},
      {"save_skill_cred, name", [&] { return answer(credentials::save_skill_cred(name, "el-evil", std::nullopt)); },
       bad_name},
      {"get_skill_cred, name", [&] { return answer(credentials::get_skill_cred(name, std::nullopt)); }, "value: "},
      {"delete_skill_cred, name", [&] { return answer(credentials::delete_skill_cred(name, std::nullopt)); }, bad_name},
      {"the credential service's lookup",
       [&] { return "value: " + credentials::get_skill_cred_for_business("TWITTER_API_KEY", "bizA_TWITTER_API_KEY\0x"s); },
       "value: "},
      {"oauth_connect_provider", [&] { return answer(credentials::oauth_connect_provider(provider)); }, bad_provider},
      {"get_oauth_provider_status",
       [&] { return credentials::get_oauth_provider_status(provider).connected ? "connected"s : "not connected"s; },
       "not connected"},
      {"delete_oauth_provider", [&] { return answer(credentials::delete_oauth_provider(provider)); }, bad_provider},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call);
    seed_owner_entries();
    EXPECT_EQ(row.run(), row.expected);
    expect_owner_entries_unchanged();
  }
}

// The same names without the NUL are names of their own.
TEST_F(SecretEntryNames, TheSameNamesWithoutTheNulAreEntriesOfTheirOwn) {
  ASSERT_TRUE(credentials::save_provider_key("acme-test", "sk-other"));
  EXPECT_EQ(answer(credentials::get_provider_key("acme-test")), "value: sk-other");
  ASSERT_TRUE(credentials::save_skill_cred("TWITTER_API_KEY", "tw-other", "bizA-evil"s));
  EXPECT_EQ(answer(credentials::get_skill_cred("TWITTER_API_KEY", "bizA-evil"s)), "value: tw-other");
  EXPECT_EQ(answer(credentials::get_skill_cred("TWITTER_API_KEY", "bizA"s)), "value: tw-owner");
  EXPECT_EQ(stored("api_key_acme"), "sk-owner");
  EXPECT_EQ(credentials::list_provider_keys(), (std::vector<std::string>{"acme", "acme-test"}));
  ASSERT_TRUE(credentials::delete_provider_key("acme-test"));
  EXPECT_EQ(stored("api_key_acme"), "sk-owner");
  EXPECT_EQ(credentials::list_provider_keys(), std::vector<std::string>{"acme"});
}

// A global name ignores the business, whether given or selected, so one
// holding a NUL stops none of the three commands there, and each acts on the
// global entry; a business credential's save and delete refuse it, and its
// look-up reads it as a missing entry.
TEST_F(SecretEntryNames, AGlobalNameIgnoresABusinessHoldingANulInEveryCommand) {
  const std::string business = "bizA\0evil"s;
  for (const std::optional<std::string>& given : {std::optional<std::string>(business), std::optional<std::string>()}) {
    SCOPED_TRACE(given ? "given" : "selected");
    seed_owner_entries();
    select_business(given ? "bizA"s : business);
    EXPECT_EQ(answer(credentials::save_skill_cred("ELEVENLABS_API_KEY", "el-2", given)), "done");
    EXPECT_EQ(stored("skill_cred_ELEVENLABS_API_KEY"), "el-2");
    EXPECT_EQ(answer(credentials::get_skill_cred("ELEVENLABS_API_KEY", given)), "value: el-2");
    EXPECT_EQ(answer(credentials::delete_skill_cred("ELEVENLABS_API_KEY", given)), "done");
    EXPECT_EQ(stored("skill_cred_ELEVENLABS_API_KEY"), "(none)");
    EXPECT_EQ(credentials::list_skill_cred_keys(), std::vector<std::string>{"TWITTER_API_KEY"});

    ASSERT_TRUE(credentials::save_skill_cred("ELEVENLABS_API_KEY", "el-owner", std::nullopt));
    EXPECT_EQ(answer(credentials::save_skill_cred("TWITTER_API_KEY", "tw-evil", given)),
              "error: Invalid business id: it holds a NUL byte");
    EXPECT_EQ(answer(credentials::get_skill_cred("TWITTER_API_KEY", given)), "value: ");
    EXPECT_EQ(answer(credentials::delete_skill_cred("TWITTER_API_KEY", given)),
              "error: Invalid business id: it holds a NUL byte");
    EXPECT_EQ(stored("skill_cred_business_bizA_TWITTER_API_KEY"), "tw-owner");
    EXPECT_EQ(stored("skill_cred_business_bizA"), "(none)");
  }
}

}  // namespace
}  // namespace korv::test
