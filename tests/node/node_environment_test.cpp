/*
 * Checks which variables the one-shot, worker and bridge children of the Node side are given, and
 * what happens when a source of them is missing or fails. Sources are registered through
 * process-wide setters, and the builders then gather their values into a ChildEnv. That object
 * distinguishes a variable that is set, one that is set but empty, and one that is to be removed
 * from what the child inherits. Missing sources are tolerated, but an unreadable secret or a
 * credential service that cannot start fails the whole build.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "node/node_environment.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "support/child_run.hpp"

namespace korv::node::env {
namespace {

class Environment : public ::testing::Test {
 protected:
  // Must stay declared before scoped, which is initialised from it.
  std::shared_ptr<secrets::MemorySecretStore> store = std::make_shared<secrets::MemorySecretStore>();
  secrets::ScopedSecretStore scoped{store};
  // The sources outlive a test, so without this reset the next one would see the callbacks
  // registered here.
  void TearDown() override { reset_sources_for_testing(); }

  // Skill credentials of the selected business, as the store would give them.
  void skills(std::vector<std::string> keys, std::map<std::string, std::string> values) {
    // The callbacks list the stored keys, tell business keys by the BIZ_ prefix, and look up a
    // value. They capture copies, because they are called after this function has returned.
    set_skill_credentials({
        [keys] { return keys; },
        [](std::string_view key) { return key.starts_with("BIZ_"); },
        [values](std::string_view key) -> std::optional<std::string> {
          // An absent key gives nullopt, which differs from a key that is stored with an empty
          // value.
          auto it = values.find(std::string(key));
          if (it == values.end()) return std::nullopt;
          return it->second;
        },
    });
  }
};

TEST_F(Environment, OneShotChildGetsEveryRowFromItsOwner) {
  ASSERT_TRUE(store->set("cdp_api_key_name", "cdp-name"));
  set_team_refresh_token_source([] { return std::string("team-token"); });
  set_bridge_admin_token_source([] { return std::string("bridge-token"); });
  set_credential_service([] { return Result<CredentialEndpoint>(CredentialEndpoint{41234, "cred-token"}); });
  set_provider_key_injector([](ChildEnv& e) { e.set("OPENAI_API_KEY", "sk-1"); });
  set_bundled_python_locator([] { return std::optional<std::string>("/opt/python3"); });
  set_website_target_injector([](ChildEnv& e) { e.set("CPANEL_HOST", "host.example"); });
  // NOT_STORED is listed as a key but has no value, so the lookup finds nothing and no variable
  // may appear for it.
  skills({"ELEVENLABS_API_KEY", "SERPER_API_KEY", "BIZ_TOKEN", "NOT_STORED"},
         {{"ELEVENLABS_API_KEY", "eleven"}, {"SERPER_API_KEY", "serper"}, {"BIZ_TOKEN", "biz"}});

  auto env = one_shot_environment();
  ASSERT_TRUE(env) << env.error();
  // nullopt means the environment does not set the name at all, while "" means the child gets it
  // with an empty value.
  const std::map<std::string, std::optional<std::string>> expected = {
      {"CDP_API_KEY_NAME", "cdp-name"},
      {"CDP_API_KEY_PRIVATE_KEY", ""},  // missing entry: present and empty
      {"KV_TEAM_SUPABASE_REFRESH_TOKEN", "team-token"},
      {"KV_BRIDGE_ADMIN_TOKEN", "bridge-token"},
      {"KV_CREDENTIAL_IPC_PORT", "41234"},
      {"KV_CREDENTIAL_IPC_TOKEN", "cred-token"},
      {"OPENAI_API_KEY", "sk-1"},
      {"BUNDLED_PYTHON", "/opt/python3"},
      {"ELEVENLABS_API_KEY", "eleven"},
      {"SERPER_API_KEY", std::nullopt},  // only through the credential service
      {"BIZ_TOKEN", std::nullopt},       // business credentials never
      {"NOT_STORED", std::nullopt},
      {"CPANEL_HOST", "host.example"},
      {"CB_TRADE_KEY_NAME", std::nullopt},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(env->get(name), value) << name;
}

// Stored names that were saved before they were checked, or that only a
// tool reads (an e-mail account's "IMAP_EMAIL_work"): only A-Z, 0-9 and _
// names become variables, and none replaces a value the program sets.
TEST_F(Environment, StoredNamesNeverOverrideTheProgramOrBreakTheVariableRule) {
  // The program and the store both offer OPENAI_API_KEY with different values, so the result shows
  // which one wins.
  set_provider_key_injector([](ChildEnv& e) { e.set("OPENAI_API_KEY", "sk-program"); });
  skills({"OPENAI_API_KEY", "COMSPEC", "IMAP_EMAIL_work", "my_key", "ODD-NAME", "GOOD_KEY"},
         {{"OPENAI_API_KEY", "sk-stored"}, {"COMSPEC", "evil.exe"}, {"IMAP_EMAIL_work", "me@example.test"},
          {"my_key", "m"}, {"ODD-NAME", "o"}, {"GOOD_KEY", "g"}});
  for (auto made : {one_shot_environment, bridge_environment}) {
    auto env = made();
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(env->get("OPENAI_API_KEY"), "sk-program");
    EXPECT_EQ(env->get("GOOD_KEY"), "g");
    for (const char* name : {"IMAP_EMAIL_work", "my_key", "ODD-NAME"}) EXPECT_EQ(env->get(name), std::nullopt) << name;
  }
  // COMSPEC passes the rule for names, so only the precedence of the program's own value keeps the
  // stored one out.
  EXPECT_EQ(bridge_environment()->get("COMSPEC"), "C:\\Windows\\System32\\cmd.exe");
}

// With no source registered and an empty store, the CDP name and the team token are present and
// empty, while the credential port is left out.
TEST_F(Environment, MissingSourcesNeverFailTheCall) {
  auto env = one_shot_environment();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->get("CDP_API_KEY_NAME"), "");
  EXPECT_EQ(env->get("KV_TEAM_SUPABASE_REFRESH_TOKEN"), "");
  EXPECT_EQ(env->get("KV_CREDENTIAL_IPC_PORT"), std::nullopt);
}

// A secret the store cannot read fails the child's start with the store's
// text: the child never runs with an empty key where the user saved one.
TEST_F(Environment, AnUnreadableSecretFailsTheCallRatherThanPassingForEmpty) {
  // The stored trade name matters for the last row: a wallet without one is passed over, so its
  // secret would not be read and could not fail.
  ASSERT_TRUE(store->set("cdp_api_key_name", "saved-name"));
  ASSERT_TRUE(store->set("cb_trade_w_name", "trade-name"));
  set_wallet_loader([] { return Result<Json>(Json::parse(R"([{"type":"trade","id":"w"}])")); });
  const struct Row {
    const char* account;
    const char* variable;
  } rows[] = {{"cdp_api_key_name", "CDP_API_KEY_NAME"},
              {"cdp_api_key_private_key", "CDP_API_KEY_PRIVATE_KEY"},
              {"cb_trade_w_name", "CB_TRADE_KEY_NAME"},
              {"cb_trade_w_secret", "CB_TRADE_KEY_SECRET"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.account);
    // One account fails at a time. A failure left from the previous row could be met first and put
    // another variable's name in the error.
    store->clear_failures();
    store->fail_account(secrets::MemorySecretStore::Op::Get, row.account, "the keyring did not answer");
    const std::string expected =
        std::string(row.variable) + " could not be read from the secret store: the keyring did not answer";
    auto one_shot = one_shot_environment();
    ASSERT_FALSE(one_shot) << "the child would run with " << row.variable << "="
                           << one_shot->get(row.variable).value_or("(unset)");
    EXPECT_EQ(one_shot.error(), expected);
    // The bridge is held to this only for the cdp_ accounts; the trade wallet rows are checked on
    // the one-shot child alone.
    if (std::string_view(row.account).starts_with("cdp_")) {
      EXPECT_EQ(bridge_environment().error(), expected);
    }
  }
}

// The one-shot child and the worker both depend on the credential service, and its error reaches
// the caller unchanged.
TEST_F(Environment, ACredentialServiceThatCannotStartFailsTheCall) {
  set_credential_service([] { return Result<CredentialEndpoint>(fail("bind credential ipc server")); });
  EXPECT_EQ(one_shot_environment().error(), "bind credential ipc server");
  EXPECT_EQ(worker_environment().error(), "bind credential ipc server");
}

TEST_F(Environment, FirstTradeWalletWithAKeyNameSuppliesBothKeys) {
  // w2 has a name but no secret and w3 has both, so a secret taken from a different wallet than
  // the name would be noticed.
  ASSERT_TRUE(store->set("cb_trade_w2_name", "name-2"));
  ASSERT_TRUE(store->set("cb_trade_w3_name", "name-3"));
  ASSERT_TRUE(store->set("cb_trade_w3_secret", "secret-3"));
  struct Case {
    std::string wallets;
    std::optional<std::string> name, secret;
  };
  // Entries that are not objects, are not of type "trade" or have an id that is not a string are
  // passed over. In the third case this drops the watch wallet, the id 3 and the bare "w2", which
  // leaves the last entry and name-2. A wallet object outside an array yields nothing.
  const std::vector<Case> cases = {
      // w1 has no stored key name, so w2 supplies the name and an empty secret
      {R"([{"type":"trade","id":"w1"},{"type":"trade","id":"w2"},{"type":"trade","id":"w3"}])", "name-2", ""},
      {R"([{"type":"trade","id":"w3"},{"type":"trade","id":"w2"}])", "name-3", "secret-3"},
      {R"([{"type":"watch","id":"w3"},{"type":"trade","id":3},"w2",{"type":"trade","id":"w2"}])", "name-2", ""},
      {R"({"type":"trade","id":"w3"})", std::nullopt, std::nullopt},
      {R"([])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wallets);
    ChildEnv env;
    ASSERT_TRUE(add_trade_wallet_keys(env, Json::parse(c.wallets)));
    EXPECT_EQ(env.get("CB_TRADE_KEY_NAME"), c.name);
    EXPECT_EQ(env.get("CB_TRADE_KEY_SECRET"), c.secret);
  }

  // Unlike an unreadable secret, a wallet list that fails to load does not fail the environment;
  // the trade keys are simply not set.
  set_wallet_loader([] { return Result<Json>(fail("Failed to parse wallets: bad")); });
  EXPECT_EQ(one_shot_environment()->get("CB_TRADE_KEY_NAME"), std::nullopt);
  set_wallet_loader([] { return Result<Json>(Json::parse(R"([{"type":"trade","id":"w3"}])")); });
  EXPECT_EQ(one_shot_environment()->get("CB_TRADE_KEY_NAME"), "name-3");
}

// Past its budget a value is left out by name and the rows before it stay;
// a value that replaces another counts once, and a later small one that
// still fits is kept.
TEST_F(Environment, WhatAnEnvironmentSetsKeepsToItsBudget) {
  const std::string kilobyte(1000, 'x');
  // FIRST and SECOND take a little over 2000 bytes, so THIRD would bring the total above 3000 and
  // is refused.
  ChildEnv env(2500);
  ::testing::internal::CaptureStderr();
  env.set("FIRST", kilobyte);
  env.set("SECOND", kilobyte);
  env.set("THIRD", kilobyte);
  // Counted on top of the old value this would also pass 3000 and be refused. Counted as a
  // replacement it adds a single byte.
  env.set("FIRST", kilobyte + "y");
  env.set("SMALL", "s");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(env.get("FIRST"), kilobyte + "y");
  EXPECT_EQ(env.get("SECOND"), kilobyte);
  // A value left out is marked for removal, so the child does not inherit one of the same name
  // from this process.
  EXPECT_TRUE(env.removes("THIRD"));
  EXPECT_EQ(env.get("SMALL"), "s");
  EXPECT_LE(env.bytes(), 2500u);
  EXPECT_NE(said.find("[node] THIRD left out of the child's environment: with it the secrets in it would take more "
                      "than the 2500 bytes"),
            std::string::npos)
      << said;
  // Replacing FIRST stayed within the budget, so no message may mention it.
  EXPECT_EQ(said.find("FIRST"), std::string::npos) << said;
}

// The budget follows the stack limit, from which the kernel takes its bound
// on a program's arguments and environment (a quarter of it): half of that
// bound at most, whatever the limit.
TEST_F(Environment, TheBudgetIsHalfWhatTheKernelTakesUnderTheStackLimit) {
  // Runs in a child process because setrlimit changes the limit of the whole process, which would
  // carry over into later tests.
  const std::string report = test::in_child([]() -> std::string {
    std::string wrong;
    // The limits cover both the quarter rule and its cap. 1 MiB gives a bound of 256 KiB and 8 MiB
    // gives 2 MiB, while a quarter of 64 MiB would be 16 MiB and is cut to 6 MiB, the bound also
    // used for an unlimited stack.
    for (rlim_t stack : {rlim_t(1) << 20, rlim_t(8) << 20, rlim_t(64) << 20, RLIM_INFINITY}) {
      rlimit limit{stack, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_STACK, &limit) != 0) return "setrlimit failed";
      const std::size_t kernel = stack == RLIM_INFINITY ? std::size_t(6) << 20
                                                         : std::clamp<std::size_t>(stack / 4, 128 << 10, 6 << 20);
      const std::size_t budget = child_environment_budget();
      // The budget may lie up to 64 KiB below half the bound but not above it. For a 1 MiB stack
      // that accepts 64 to 128 KiB.
      if (budget > kernel / 2 || budget < kernel / 2 - 64 * 1024)
        wrong += fmt::format("stack {}: budget {} for a bound of {}; ", stack, budget, kernel);
    }
    return wrong;
  });
  EXPECT_EQ(report, "");
}

// Fills the sources that the one-shot child draws on and checks that the worker takes only the
// team token and the speech keys from them.
TEST_F(Environment, WorkerGetsTheNarrowSetAndNeverTheProcessOwnSpeechKeys) {
  ASSERT_TRUE(store->set("cdp_api_key_name", "cdp-name"));
  set_team_refresh_token_source([] { return std::string("team-token"); });
  set_wallet_loader([] { return Result<Json>(Json::parse(R"([{"type":"trade","id":"w"}])")); });
  ASSERT_TRUE(store->set("cb_trade_w_name", "n"));
  set_website_target_injector([](ChildEnv& e) { e.set("CPANEL_HOST", "h"); });
  // ELEVENLABS_API_KEY is missing from the key list and still expected below, so the worker must
  // look up speech keys by name. SOME_SKILL is both listed and stored, yet stays out.
  skills({"SOME_SKILL"}, {{"ELEVENLABS_API_KEY", "eleven"}, {"AZURE_SPEECH_KEY", ""}, {"SOME_SKILL", "s"}});

  auto env = worker_environment();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->get("KV_TEAM_SUPABASE_REFRESH_TOKEN"), "team-token");
  EXPECT_EQ(env->get("ELEVENLABS_API_KEY"), "eleven");
  // A speech key that is empty or not stored is removed rather than just not set, since the worker
  // would otherwise inherit this process's own value.
  EXPECT_TRUE(env->removes("AZURE_SPEECH_KEY"));  // stored empty
  EXPECT_TRUE(env->removes("AZURE_SPEECH_REGION"));
  for (auto name : {"CDP_API_KEY_NAME", "CB_TRADE_KEY_NAME", "CPANEL_HOST", "SOME_SKILL"})
    EXPECT_EQ(env->get(name), std::nullopt) << name;

  // The spawned process inherits the parent's variables, so a removal takes effect only if it
  // reaches the unset list.
  auto spawn_env = env->to_process_env();
  EXPECT_TRUE(spawn_env.inherit);
  EXPECT_EQ(spawn_env.set.at("ELEVENLABS_API_KEY"), "eleven");
  EXPECT_NE(std::find(spawn_env.unset.begin(), spawn_env.unset.end(), "AZURE_SPEECH_REGION"), spawn_env.unset.end());
}

}  // namespace
}  // namespace korv::node::env
