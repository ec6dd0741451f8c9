#include <gtest/gtest.h>

#include <thread>

#include "credentials/chatgpt_model_verification.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "credentials/oauth_credential_store.hpp"
#include "credentials/oauth_provider_commands.hpp"
#include "credentials_fixture.hpp"
#include "support/fake_node.hpp"

namespace korv::test {
namespace {

namespace boundary = credentials::customer_account_boundary;
const std::string kChanged(credentials::kConnectionChanged);
const std::string kUnreadable =
    "ChatGPT account authorization could not be read safely. Reconnect that account and try again. No model has been "
    "changed.";
const std::string kGeneral =
    "ChatGPT model verification did not complete successfully. Check your connection and account, then try again. No "
    "model has been changed.";
const std::string kUsage =
    "ChatGPT account usage limits prevented verification. Check your account limits and try again later. No model has "
    "been changed.";
const std::string kUnlisted = "Choose one of the listed ChatGPT account models to verify. No request was sent.";

Json codex(const std::string& account = "acct-1", const std::string& access = "at-1") {
  return {{"access", access}, {"refresh", "rt"}, {"accountId", account}, {"expires", 1.7e12}};
}
std::string ok_reply(const Json& data) { return json::dump(Json{{"success", true}, {"data", data}}); }

class OAuthCommandsTest : public CredentialsTest {
 protected:
  std::string stored(const std::string& provider) {
    auto scope = boundary::enter();
    if (!scope) return "(no scope)";
    auto s = boundary::with_current_account([&] { return credentials::oauth_snapshot(provider); });
    return s ? s->credentials : s.error();
  }
  // Connects through the command with a scripted sign-in reply.
  void connect(const std::string& provider, const Json& credentials) {
    FakeNode node([&](const NodeCall&) -> Result<std::string> { return ok_reply(credentials); });
    auto done = credentials::oauth_connect_provider(provider);
    ASSERT_TRUE(done) << done.error();
  }
};

TEST_F(OAuthCommandsTest, WithoutATeamAccount) {
  FakeNode node;
  EXPECT_EQ(credentials::oauth_connect_provider("anthropic").error(), boundary::kDenied);
  EXPECT_EQ(node.count(), 0u);
  write_config(Json{{"oauthProviders", {"openai-codex", "anthropic"}}});
  auto status = credentials::get_oauth_provider_status("anthropic");
  EXPECT_FALSE(status.connected);
  EXPECT_FALSE(status.connection_id);
  EXPECT_EQ(status.provider, "anthropic");
  EXPECT_EQ(credentials::list_oauth_providers(), std::vector<std::string>{"anthropic"});
  EXPECT_EQ(credentials::delete_oauth_provider("anthropic").error(), boundary::kDenied);
}

TEST_F(OAuthCommandsTest, ConnectStoresTheSignInResult) {
  verify(kAccountA);
  FakeNode node([](const NodeCall&) -> Result<std::string> { return ok_reply({{"token", "t"}, {"scope", "x"}}); });
  ASSERT_TRUE(credentials::oauth_connect_provider("anthropic"));
  ASSERT_EQ(node.count(), 1u);
  EXPECT_EQ(node.calls()[0].args, (std::vector<std::string>{"oauth-login", "anthropic"}));
  EXPECT_EQ(stored("anthropic"), R"({"scope":"x","token":"t"})");
  EXPECT_EQ(config()["oauthProviders"], (Json{"anthropic"}));

  auto status = credentials::get_oauth_provider_status("anthropic");
  EXPECT_TRUE(status.connected);
  ASSERT_TRUE(status.connection_id);
  EXPECT_EQ(status.connection_id->size(), 64u);

  // Connecting again sets a new revision: the connection id shown before no longer matches.
  ASSERT_TRUE(credentials::oauth_connect_provider("anthropic"));
  EXPECT_NE(credentials::get_oauth_provider_status("anthropic").connection_id, status.connection_id);
}

TEST_F(OAuthCommandsTest, SignInRepliesThatStoreNothing) {
  verify(kAccountA);
  const std::string failed = "Account connection failed. Reconnect in Settings and try again.";
  const std::string invalid = "Account connection returned an invalid response. Reconnect and try again.";
  struct Case {
    const char* what;
    std::string provider;
    Result<std::string> reply;
    std::string error;
  };
  Json no_refresh = codex();
  no_refresh.erase("refresh");
  std::vector<Case> cases = {
      {"call failed", "anthropic", fail("Failed to run node helper: gone"), failed},
      {"not JSON", "anthropic", std::string("<html>"), invalid},
      {"not a success", "anthropic", std::string(R"({"success":false,"data":{"a":1}})"), failed},
      {"data is text", "anthropic", std::string(R"({"success":true,"data":"creds"})"), invalid},
      {"no data", "anthropic", std::string(R"({"success":true})"), invalid},
      {"ChatGPT without refresh", "openai-codex", ok_reply(no_refresh), kUnreadable},
  };
  for (const auto& c : cases) {
    FakeNode node([&](const NodeCall&) { return c.reply; });
    EXPECT_EQ(credentials::oauth_connect_provider(c.provider).error(), c.error) << c.what;
    EXPECT_EQ(stored(c.provider), "") << c.what;
  }
  EXPECT_FALSE(config().contains("oauthProviders"));
}

TEST_F(OAuthCommandsTest, SignOutDuringTheSignInStoresNothing) {
  verify(kAccountA);
  FakeNode node([](const NodeCall&) -> Result<std::string> {
    std::thread([] { (void)boundary::lock(); }).join();
    return ok_reply({{"token", "t"}});
  });
  EXPECT_EQ(credentials::oauth_connect_provider("anthropic").error(), boundary::kDenied);
  verify(kAccountA);
  EXPECT_EQ(stored("anthropic"), "");
}

TEST_F(OAuthCommandsTest, OfTwoOverlappingConnectsTheSecondToCommitFails) {
  verify(kAccountA);
  int calls = 0;
  FakeNode node([&](const NodeCall&) -> Result<std::string> {
    if (++calls == 1) {
      // Another connect of the same provider starts and finishes meanwhile.
      std::thread([] { EXPECT_TRUE(credentials::oauth_connect_provider("anthropic")); }).join();
      return ok_reply({{"who", "first"}});
    }
    return ok_reply({{"who", "second"}});
  });
  EXPECT_EQ(credentials::oauth_connect_provider("anthropic").error(), kChanged);
  EXPECT_EQ(stored("anthropic"), R"({"who":"second"})");
}

TEST_F(OAuthCommandsTest, ListingChecksOnlyTheChatgptAccount) {
  verify(kAccountA);
  write_config(Json{{"oauthProviders", {"openai-codex", "anthropic", 4}}});
  {
    auto scope = boundary::enter();
    ASSERT_TRUE(scope);
    ASSERT_TRUE(boundary::with_current_account_status(
        [] { return credentials::save_oauth_credentials_internal("openai-codex", R"({"access":"a"})"); }));
  }
  EXPECT_EQ(credentials::list_oauth_providers(), std::vector<std::string>{"anthropic"});
  EXPECT_FALSE(credentials::get_oauth_provider_status("openai-codex").connected);
  connect("openai-codex", codex());
  EXPECT_EQ(credentials::list_oauth_providers(), (std::vector<std::string>{"openai-codex", "anthropic"}));
}

TEST_F(OAuthCommandsTest, DeleteRemovesEverything) {
  verify(kAccountA);
  ASSERT_TRUE(credentials::delete_oauth_provider("anthropic"));  // nothing stored
  connect("anthropic", {{"blob", std::string(3000, 'b')}});
  ASSERT_TRUE(credentials::delete_oauth_provider("anthropic"));
  EXPECT_EQ(stored("anthropic"), "");
  for (const auto& [name, value] : store().entries()) EXPECT_FALSE(name.starts_with("oauth_credentials_")) << name;
  EXPECT_EQ(config()["oauthProviders"], Json::array());
}

class ChatgptVerificationTest : public OAuthCommandsTest {
 protected:
  void SetUp() override {
    OAuthCommandsTest::SetUp();
    verify(kAccountA);
  }
  std::string connection_id() {
    return credentials::get_oauth_provider_status("openai-codex").connection_id.value_or("(none)");
  }
};

TEST_F(ChatgptVerificationTest, UnlistedModelsAreRefusedBeforeAnything) {
  ASSERT_TRUE(boundary::lock());  // not even a Team account is needed for this answer
  FakeNode node;
  for (const char* model : {"GPT-6-SOL", "gpt-6-sol ", "gpt-4o", ""}) {
    EXPECT_EQ(credentials::verify_chatgpt_model(model).error(), kUnlisted) << model;
  }
  EXPECT_EQ(node.count(), 0u);
}

TEST_F(ChatgptVerificationTest, NoConnectedAccount) {
  FakeNode node;
  EXPECT_EQ(credentials::verify_chatgpt_model("gpt-6-sol").error(), kUnreadable);
  EXPECT_EQ(node.count(), 0u);
}

TEST_F(ChatgptVerificationTest, VerifiedWithRefreshedCredentialsOfTheSameAccount) {
  connect("openai-codex", codex("acct-1", "at-1"));
  auto before = connection_id();
  FakeNode node([](const NodeCall&) -> Result<std::string> {
    return ok_reply({{"verified", true}, {"model", "gpt-5.6-terra"}, {"newCredentials", codex("acct-1", "at-2")}});
  });
  auto verified = credentials::verify_chatgpt_model("gpt-5.6-terra");
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->connection_id, before);
  EXPECT_EQ(verified->model, "gpt-5.6-terra");
  EXPECT_TRUE(verified->verified);
  EXPECT_EQ(stored("openai-codex"), json::dump(codex("acct-1", "at-2")));

  auto call = node.calls().at(0);
  EXPECT_EQ(call.args.at(0), "oauth-verify-model");
  EXPECT_EQ(call.args.at(1), "gpt-5.6-terra");
  EXPECT_EQ(call.args.at(2), json::dump(codex("acct-1", "at-1")));
  for (const auto& path : call.staged_paths) EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ChatgptVerificationTest, RepliesThatDoNotVerify) {
  struct Case {
    const char* what;
    std::string reply;
    std::string error;
    std::string stored_access;  // the access token stored afterwards
  };
  std::vector<Case> cases = {
      {"no new credentials", ok_reply({{"verified", true}, {"model", "gpt-6-sol"}}), kGeneral, "at-1"},
      {"another ChatGPT account",
       ok_reply({{"verified", true}, {"model", "gpt-6-sol"}, {"newCredentials", codex("acct-2", "at-9")}}), kGeneral,
       "at-1"},
      {"other model", ok_reply({{"verified", true}, {"model", "gpt-6-luna"}, {"newCredentials", codex()}}), kGeneral,
       "at-1"},
      {"usage limits", json::dump(Json{{"success", false}, {"error", kUsage}}), kUsage, "at-1"},
      {"unrecognised error", json::dump(Json{{"success", false}, {"error", "rate limited, HTTP 429"}}), kGeneral, "at-1"},
      {"failure still refreshes",
       json::dump(Json{{"success", false}, {"error", kUsage}, {"newCredentials", codex("acct-1", "at-3")}}), kUsage,
       "at-3"},
      {"not JSON", "Traceback", kGeneral, "at-1"},
  };
  for (const auto& c : cases) {
    credentials::oauth_testing::reset();
    connect("openai-codex", codex("acct-1", "at-1"));
    FakeNode node([&](const NodeCall&) -> Result<std::string> { return c.reply; });
    EXPECT_EQ(credentials::verify_chatgpt_model("gpt-6-sol").error(), c.error) << c.what;
    EXPECT_EQ(Json::parse(stored("openai-codex"))["access"], c.stored_access) << c.what;
  }
}

TEST_F(ChatgptVerificationTest, ConnectionChangesDuringTheCall) {
  struct Case {
    const char* what;
    bool sign_out;        // else the stored credentials are refreshed by another thread
    bool returns_credentials;
    std::string error;
  };
  for (const Case& c :
       {Case{"Team sign-out", true, true, std::string(boundary::kDenied)},
        Case{"refreshed meanwhile, reply without credentials", false, false, kChanged},
        Case{"refreshed meanwhile, reply with credentials", false, true,
             "Account connection changed or could not be saved. Reconnect and verify the selected model again."}}) {
    boundary::testing::reset();
    verify(kAccountA);
    connect("openai-codex", codex("acct-1", "at-1"));
    std::string staged_path;
    FakeNode node([&](const NodeCall& call) -> Result<std::string> {
      staged_path = call.staged_paths.at(0);
      std::thread([&] {
        if (c.sign_out) {
          (void)boundary::lock();
          return;
        }
        auto scope = boundary::enter();
        ASSERT_TRUE(scope);
        auto now = boundary::with_current_account([] { return credentials::oauth_snapshot("openai-codex"); });
        ASSERT_TRUE(now);
        ASSERT_TRUE(boundary::with_current_account([&] {
          return credentials::oauth_commit_if_current("openai-codex", *now, json::dump(codex("acct-1", "at-other")),
                                                      false);
        }));
      }).join();
      Json data = {{"verified", true}, {"model", "gpt-6-sol"}};
      if (c.returns_credentials) data["newCredentials"] = codex("acct-1", "at-2");
      return ok_reply(data);
    });
    EXPECT_EQ(credentials::verify_chatgpt_model("gpt-6-sol").error(), c.error) << c.what;
    EXPECT_FALSE(std::filesystem::exists(staged_path)) << c.what;
  }
}

}  // namespace
}  // namespace korv::test
