// The credential subsystem with real Node children (the stand-in program run
// by the real node) and, where the test session provides it, the real keyring.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "core/files.hpp"
#include "core/store_door.hpp"
#include "credentials/chatgpt_model_verification.hpp"
#include "credentials/credential_ipc_server.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "credentials/oauth_credential_store.hpp"
#include "credentials/oauth_provider_commands.hpp"
#include "credentials/account_session_tokens.hpp"
#include "credentials/provider_keys.hpp"
#include "data/config_commands.hpp"
#include "node/node_environment.hpp"
#include "node/node_touches.hpp"
#include "trading/exchange.hpp"
#include "website/website_targets.hpp"
#include "credentials_fixture.hpp"
#include "node/node_api.hpp"
#include "node/rpc_worker.hpp"
#include "platform/secrets/libsecret_store.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_app.hpp"
#include "support/keyring.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/wait_until.hpp"

namespace korv::credentials {
void register_commands(CommandTable&);
}
namespace korv::crm {
void register_commands(CommandTable&);
}

namespace korv::test {
namespace {

using namespace std::chrono_literals;
namespace boundary = credentials::customer_account_boundary;

class NodeChildTest : public CredentialsTest {
 protected:
  void SetUp() override {
    CredentialsTest::SetUp();
    node_.reset();
    credentials::register_commands(table_);  // also plugs our parts into the Node environment
  }

  // One IPC call through the command table, as the dispatcher makes it.
  Result<std::string> invoke(const std::string& command, const Json& payload) {
    const Command* c = table_.find(command);
    if (!c) return fail("Command {} not found", command);
    IpcCall call{command, json::dump(payload)};
    return json_of(c->run(CallArgs(call, app_)));
  }

  // A save through the command table, as a row of a table of saves.
  std::function<Status()> command_save(std::string name, Json args) {
    return [this, name = std::move(name), args = std::move(args)]() -> Status {
      auto out = invoke(name, args);
      if (!out) return fail(out.error());
      return {};
    };
  }
  // save_config with one secret of the record set to `value`.
  static std::function<Status()> config_save(std::string data::Config::*member, std::string value) {
    return [member, value = std::move(value)]() -> Status {
      data::Config config;
      config.*member = value;
      if (auto saved = data::save_config(config); !saved) return fail(saved.error());
      return {};
    };
  }

  // The reply data of a one-shot Node call.
  Json node_data(std::vector<std::string> args) {
    auto out = node::run_node_api(std::move(args));
    if (!out) return Json{{"error", out.error()}};
    auto reply = Json::parse(*out, nullptr, false);
    return reply.is_object() ? reply.value("data", Json()) : Json{{"unparsed", *out}};
  }

  NodeStandIn& node_ = NodeStandIn::shared();
  CommandTable table_;
  FakeApp app_;
};

TEST_F(NodeChildTest, ChildGetsSkillCredentialsFromTheServiceWithItsToken) {
  write_config(Json{{"skillCredKeys", {"SERPER_API_KEY"}}, {"activeBusinessId", "biz-a"}});
  ASSERT_TRUE(store().set("skill_cred_SERPER_API_KEY", "serper-secret"));
  ASSERT_TRUE(store().set("skill_cred_business_biz-a_TELEGRAM_BOT_TOKEN", "tg-a"));
  node_.set_script(Json{{"record_env", {"SERPER_API_KEY", "TELEGRAM_BOT_TOKEN"}}});

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"allowed credential", {"/skill-cred?key=SERPER_API_KEY"}, 200,
       R"({"key":"SERPER_API_KEY","value":"serper-secret"})"},
      {"business credential of a named business", {"/skill-cred?key=TELEGRAM_BOT_TOKEN&businessId=biz-a"}, 200,
       R"({"key":"TELEGRAM_BOT_TOKEN","value":"tg-a"})"},
      {"wrong token", {"/skill-cred?key=SERPER_API_KEY", "wrong"}, 403, R"({"error":"forbidden"})"},
      {"missing token", {"/skill-cred?key=SERPER_API_KEY", "missing"}, 403, R"({"error":"forbidden"})"},
      {"unknown route before the token check", {"/skill-creds?key=SERPER_API_KEY", "missing"}, 404,
       R"({"error":"not found"})"},
      {"business access", {"/business-access", "given", "POST", R"({"businessIds":["biz-a"]})"}, 200,
       R"({"businesses":[{"allowed":false,"business":"biz-a"}]})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"credential-ipc-request"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Json data = node_data(args);
    EXPECT_EQ(data.value("status", 0), c.status) << c.what << ": " << data.dump();
    EXPECT_EQ(data.value("body", ""), c.body) << c.what;
  }

  // The child found the service through its environment, and the secrets
  // the service hands out were never in that environment.
  auto records = node_.records_for("credential-ipc-request");
  ASSERT_FALSE(records.empty());
  const Json& env = records.back()["env"];
  auto ipc = credentials::credential_ipc();
  ASSERT_TRUE(ipc);
  EXPECT_EQ(env.value("KV_CREDENTIAL_IPC_PORT", ""), std::to_string(ipc->port));
  EXPECT_EQ(env.value("KV_CREDENTIAL_IPC_TOKEN", ""), ipc->token);
  EXPECT_FALSE(env.contains("SERPER_API_KEY"));
  EXPECT_FALSE(env.contains("TELEGRAM_BOT_TOKEN"));
}

TEST_F(NodeChildTest, ACredentialNamedLikeARuntimeOrHubVariableNeverReachesTheChild) {
  auto refused = invoke("save_skill_cred", {{"key", "NODE_OPTIONS"}, {"value", "--require=/tmp/evil.js"}});
  EXPECT_EQ(refused, Result<std::string>(fail("The credential name NODE_OPTIONS is reserved for the system")));
  EXPECT_FALSE(store().peek("skill_cred_NODE_OPTIONS"));

  // Stored before names were checked: listed and in the store, never injected.
  const std::string options = "--max-old-space-size=77";
  write_config(Json{{"skillCredKeys", {"NODE_OPTIONS", "KV_CREDENTIAL_IPC_TOKEN", "MY_TOOL_KEY", "http_proxy",
                                        "IMAP_EMAIL_work", "ODD-NAME"}}});
  ASSERT_TRUE(store().set("skill_cred_NODE_OPTIONS", options));
  ASSERT_TRUE(store().set("skill_cred_KV_CREDENTIAL_IPC_TOKEN", "forged"));
  ASSERT_TRUE(store().set("skill_cred_MY_TOOL_KEY", "tool-secret"));
  ASSERT_TRUE(store().set("skill_cred_http_proxy", "http://127.0.0.1:9"));
  ASSERT_TRUE(store().set("skill_cred_IMAP_EMAIL_work", "me@example.test"));
  ASSERT_TRUE(store().set("skill_cred_ODD-NAME", "odd"));
  EXPECT_EQ(node_data({"echo-env", "NODE_OPTIONS"}).value("value", Json("unset")), Json()) << "injected";
  // Only names of A-Z, 0-9 and _ become variables.
  for (const char* name : {"http_proxy", "IMAP_EMAIL_work", "ODD-NAME"})
    EXPECT_EQ(node_data({"echo-env", name}).value("value", Json("unset")), Json()) << name;
  auto ipc = credentials::credential_ipc();
  ASSERT_TRUE(ipc);
  EXPECT_EQ(node_data({"echo-env", "KV_CREDENTIAL_IPC_TOKEN"}).value("value", Json()), ipc->token);
  EXPECT_EQ(node_data({"echo-env", "MY_TOOL_KEY"}).value("value", Json()), "tool-secret");
}

// Names that the loader, the C library, shells, OpenSSL, Node and Python
// read: whole names and members of each reserved family.
TEST_F(NodeChildTest, ANameARuntimeReadsIsRefusedAtSaveAndOneStoredBeforeReachesNoChild) {
  const std::vector<std::string> names = {
      "OPENSSL_CONF", "OPENSSL_MODULES", "SSLKEYLOGFILE",  "SSL_CERT_FILE", "SHELLOPTS",  "BASHOPTS",
      "BASH_ENV",     "ENV",             "PS4",            "IFS",           "CDPATH",     "ELECTRON_RUN_AS_NODE",
      "LOCPATH",      "NLSPATH",         "GCONV_PATH",     "HOSTALIASES",   "RES_OPTIONS", "GLIBC_TUNABLES",
      "MALLOC_ARENA_MAX", "LD_AUDIT",    "NODE_EXTRA_CA_CERTS", "UV_THREADPOOL_SIZE", "PYTHONSTARTUP", "PATH",
      "HOME",         "TZDIR",           "JAVA_TOOL_OPTIONS", "LESSOPEN",  "LESSCLOSE",  "MANPAGER",
      "CURL_HOME",    "WGETRC"};
  for (const auto& name : names) {
    auto refused = invoke("save_skill_cred", {{"key", name}, {"value", "/tmp/x"}});
    EXPECT_EQ(refused ? std::string("saved") : refused.error(),
              "The credential name " + name + " is reserved for the system");
    EXPECT_FALSE(store().peek("skill_cred_" + name)) << name;
  }

  // Stored before the names were checked: listed and in the store.
  Json listed = Json::array({"MY_TOOL_KEY"});
  for (const auto& name : names) listed.push_back(name);
  write_config(Json{{"skillCredKeys", listed}});
  for (const auto& name : names) ASSERT_TRUE(store().set("skill_cred_" + name, "stored-" + name));
  ASSERT_TRUE(store().set("skill_cred_MY_TOOL_KEY", "tool-secret"));

  node_.set_script(Json{{"record_env", listed}});
  Json data = node_data({"echo-env", "MY_TOOL_KEY"});
  EXPECT_EQ(data.value("value", Json()), "tool-secret") << data.dump();
  auto records = node_.records_for("echo-env");
  ASSERT_EQ(records.size(), 1u);
  const Json& env = records.back()["env"];
  auto bridge = node::env::bridge_environment();
  ASSERT_TRUE(bridge) << bridge.error();
  EXPECT_EQ(bridge->get("MY_TOOL_KEY"), "tool-secret");
  for (const auto& name : names) {
    EXPECT_NE(env.value(name, ""), "stored-" + name) << name << " reached the one-shot child";
    EXPECT_NE(bridge->get(name), "stored-" + name) << name << " reached the bridge";
  }
}

// Past 64 KiB a secret is refused at save; one stored before is left out of
// the child's environment by name, and the call and the other keys go on.
TEST_F(NodeChildTest, AnOversizedSecretIsRefusedAtSaveAndOneStoredBeforeStopsNoCall) {
  const std::string big(200 * 1024, 'k');
  const std::string too_long = "is too long (204800 bytes): a secret can hold at most 64 KiB (65536 bytes)";
  write_config(Json{{"activeBusinessId", "biz-a"}});
  const std::string config_before = config_text();
  struct Save {
    const char* what;
    std::function<Status()> save;
    std::string error;
  };
  auto command = [&](std::string name, Json args) { return command_save(std::move(name), std::move(args)); };
  // save_config with one secret of the record set to the oversized value.
  auto config_save = [&](std::string data::Config::*member) { return NodeChildTest::config_save(member, big); };
  const std::vector<Save> saves = {
      {"provider key", command("save_provider_key", {{"provider", "openai"}, {"key", big}}),
       "The provider key " + too_long},
      {"skill credential", command("save_skill_cred", {{"key", "MY_TOOL_KEY"}, {"value", big}}),
       "The credential MY_TOOL_KEY " + too_long},
      {"business credential", command("save_skill_cred", {{"key", "TELEGRAM_BOT_TOKEN"}, {"value", big}}),
       "The credential TELEGRAM_BOT_TOKEN " + too_long},
      {"team refresh token", command("save_team_refresh_token", {{"token", big}}),
       "The team refresh token " + too_long},
      {"configuration API key", config_save(&data::Config::apiKey), "The API key " + too_long},
      {"CDP key name", config_save(&data::Config::cdpApiKeyName), "The CDP API key name " + too_long},
      {"CDP private key", config_save(&data::Config::cdpApiKeyPrivateKey), "The CDP API key private key " + too_long},
      {"trade key secret",
       [&]() -> Status {
         if (auto saved = trading::save_trade_key("w1", "name", big); !saved) return fail(saved.error());
         return {};
       },
       "The key secret " + too_long},
  };
  for (const auto& s : saves) {
    auto saved = s.save();
    EXPECT_EQ(saved ? std::string("saved") : saved.error(), s.error) << s.what;
  }
  EXPECT_TRUE(store().entries().empty());
  EXPECT_EQ(config_text(), config_before);
  // The bound itself is a secret that can be saved, and it reaches the child.
  const std::string largest(64 * 1024, 'm');
  ASSERT_TRUE(invoke("save_provider_key", {{"provider", "mistral"}, {"key", largest}}));

  // Stored before the bound, straight into the store and the file.
  write_config(Json{{"activeBusinessId", "biz-a"},
                    {"providerKeys", {"openai", "mistral"}},
                    {"skillCredKeys", {"MY_TOOL_KEY", "MY_BIG_KEY"}},
                    {"activeWebsiteTargetId", "t1"},
                    {"websiteTargets",
                     {{{"id", "t1"}, {"name", "Site"}, {"businessId", "biz-a"}, {"domain", "example.test"}, {"docroot", "/www"},
                       {"sshKey", big}}}}});
  for (const auto& [entry, value] : std::vector<std::pair<std::string, std::string>>{
           {"api_key_openai", big},
           {"skill_cred_MY_BIG_KEY", big},
           {"skill_cred_MY_TOOL_KEY", "tool-secret"},
           {std::string(credentials::kTeamRefreshTokenEntry), big},
           {"cdp_api_key_name", "cdp-name"},
           {"cdp_api_key_private_key", big},
           {"cb_trade_w1_name", "trade-name"},
           {"cb_trade_w1_secret", big}}) {
    ASSERT_TRUE(store().set(entry, value)) << entry;
  }
  node::env::set_website_target_injector(&website::apply_active_website_target_overrides_to_command);
  node::env::set_wallet_loader([] { return Result<Json>(Json::parse(R"([{"id":"w1","type":"trade"}])")); });

  const std::vector<std::string> left_out = {"OPENAI_API_KEY", "MY_BIG_KEY", "KV_TEAM_SUPABASE_REFRESH_TOKEN",
                                             "CDP_API_KEY_PRIVATE_KEY", "CPANEL_SSH_KEY", "CB_TRADE_KEY_SECRET"};
  node_.set_script(Json{{"record_env", {"OPENAI_API_KEY", "MISTRAL_API_KEY", "MY_TOOL_KEY", "MY_BIG_KEY"}}});
  testing::internal::CaptureStderr();
  Json data = node_data({"echo-env", "MISTRAL_API_KEY"});
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(data.value("value", Json()) == Json(largest)) << data.dump().substr(0, 300);
  auto records = node_.records_for("echo-env");
  ASSERT_EQ(records.size(), 1u);
  const Json& env = records.back()["env"];
  EXPECT_EQ(env.value("MY_TOOL_KEY", ""), "tool-secret");
  EXPECT_EQ(env.value("CDP_API_KEY_NAME", ""), "cdp-name");
  EXPECT_EQ(env.value("CPANEL_DOMAIN", ""), "example.test");
  EXPECT_EQ(env.value("CB_TRADE_KEY_NAME", ""), "trade-name");
  for (const auto& name : left_out) {
    EXPECT_FALSE(env.contains(name)) << name;
    EXPECT_NE(said.find("[node] " + name + " left out of the child's environment: its stored value has 204800 bytes"),
              std::string::npos)
        << name << ": " << said;
  }
  auto worker = node::env::worker_environment();
  ASSERT_TRUE(worker) << worker.error();
  EXPECT_TRUE(worker->removes("OPENAI_API_KEY"));
  EXPECT_TRUE(worker->get("MISTRAL_API_KEY") == largest);
  // A trade call cannot go on without its own key, and says why.
  EXPECT_EQ(trading::get_trade_portfolio("w1").error(),
            "The stored key of this wallet is longer than 64 KiB: re-add the wallet with its credentials.");
  node::env::set_website_target_injector(nullptr);
  node::env::set_wallet_loader(nullptr);
}

// No environment string can carry a NUL byte, and the runner refuses to
// start a child given one. Every save of a value that reaches a child refuses
// it before anything is stored; a value stored before is left out of the
// child's environment by name, and every other call goes on.
TEST_F(NodeChildTest, ASecretHoldingANulIsRefusedAtSaveAndOneStoredBeforeStopsNoCall) {
  using namespace std::string_literals;
  const std::string nul = "sk-a\0b"s;
  write_config(Json{{"activeBusinessId", "biz-a"}, {"skillCredKeys", {"MY_TOOL_KEY"}}});
  // Working values, which no refused save may change.
  const std::map<std::string, std::string> working = {
      {"api_key_anthropic", "sk-ant-ok"},         {"cb_trade_w1_name", "trade-name-ok"},
      {"cb_trade_w1_secret", "trade-secret-ok"},  {"skill_cred_MY_TOOL_KEY", "tool-ok"},
      {std::string(credentials::kTeamRefreshTokenEntry), "team-ok"}, {"cdp_api_key_name", "cdp-ok"}};
  for (const auto& [entry, value] : working) ASSERT_TRUE(store().set(entry, value)) << entry;
  const std::string config_before = config_text();

  auto command = [&](std::string name, Json args) { return command_save(std::move(name), std::move(args)); };
  auto config_save = [&](std::string data::Config::*member) { return NodeChildTest::config_save(member, nul); };
  auto trade_save = [&](std::string name, std::string secret) {
    return [name, secret]() -> Status {
      if (auto saved = trading::save_trade_key("w1", name, secret); !saved) return fail(saved.error());
      return {};
    };
  };
  struct Save {
    const char* what;
    std::function<Status()> save;
    std::string error;
  };
  const std::vector<Save> saves = {
      {"anthropic key", command("save_provider_key", {{"provider", "anthropic"}, {"key", nul}}),
       "Invalid provider key: it holds a NUL byte"},
      {"openai key", command("save_provider_key", {{"provider", "openai"}, {"key", nul}}),
       "Invalid provider key: it holds a NUL byte"},
      {"team refresh token", command("save_team_refresh_token", {{"token", nul}}),
       "Invalid team refresh token: it holds a NUL byte"},
      {"configuration API key", config_save(&data::Config::apiKey), "Invalid API key: it holds a NUL byte"},
      {"CDP key name", config_save(&data::Config::cdpApiKeyName), "Invalid CDP API key name: it holds a NUL byte"},
      {"CDP private key", config_save(&data::Config::cdpApiKeyPrivateKey),
       "Invalid CDP API key private key: it holds a NUL byte"},
      {"speech credential", command("save_skill_cred", {{"key", "ELEVENLABS_API_KEY"}, {"value", nul}}),
       "Invalid value of the credential ELEVENLABS_API_KEY: it holds a NUL byte"},
      {"listed credential", command("save_skill_cred", {{"key", "MY_TOOL_KEY"}, {"value", nul}}),
       "Invalid value of the credential MY_TOOL_KEY: it holds a NUL byte"},
      {"website target credential", command("save_skill_cred", {{"key", "CPANEL_SSH_KEY"}, {"value", nul}}),
       "Invalid value of the credential CPANEL_SSH_KEY: it holds a NUL byte"},
      {"trade key name", trade_save(nul, "trade-secret-new"), "Invalid key name: it holds a NUL byte"},
      {"trade key secret", trade_save("trade-name-new", nul), "Invalid key secret: it holds a NUL byte"},
      // An argument of the speech child, not a secret.
      {"voice id", config_save(&data::Config::voiceId), "Invalid voice id: it holds a NUL byte"},
  };
  for (const auto& s : saves) {
    auto saved = s.save();
    EXPECT_EQ(saved ? std::string("saved") : saved.error(), s.error) << s.what;
    EXPECT_EQ(store().entries().size(), working.size()) << s.what;
    for (const auto& [entry, value] : working) EXPECT_EQ(store().peek(entry), value) << s.what << ": " << entry;
    EXPECT_EQ(config_text(), config_before) << s.what;
  }
  // What reaches no child's environment (the credential service hands it
  // out as JSON) is stored as it is; so is every value above without its NUL.
  EXPECT_TRUE(invoke("save_skill_cred", {{"key", "SERPER_API_KEY"}, {"value", nul}}));
  EXPECT_EQ(store().peek("skill_cred_SERPER_API_KEY"), nul);
  EXPECT_TRUE(invoke("save_provider_key", {{"provider", "openai"}, {"key", "sk-ab"}}));
  EXPECT_TRUE(invoke("save_skill_cred", {{"key", "ELEVENLABS_API_KEY"}, {"value", "el-ab"}}));
  EXPECT_TRUE(trading::save_trade_key("w1", "trade-name-ab", "trade-secret-ab"));
  data::Config config;
  config.cdpApiKeyName = "cdp-ab";
  EXPECT_TRUE(data::save_config(config));
  EXPECT_EQ(store().peek("api_key_openai"), "sk-ab");
  EXPECT_EQ(store().peek("cb_trade_w1_name"), "trade-name-ab");
  EXPECT_EQ(store().peek("cdp_api_key_name"), "cdp-ab");

  // Stored before saves were checked, straight into the store.
  write_config(Json{{"activeBusinessId", "biz-a"},
                    {"llmProvider", "google"},
                    {"providerKeys", {"anthropic", "openai", "mistral"}},
                    {"skillCredKeys", {"MY_TOOL_KEY"}}});
  for (const auto& [entry, value] : std::vector<std::pair<std::string, std::string>>{
           {"api_key_anthropic", nul},
           {"api_key_openai", nul},
           {"api_key_mistral", "mistral-ok"},
           {"api_key", nul},
           {std::string(credentials::kTeamRefreshTokenEntry), nul},
           {"cdp_api_key_name", nul},
           {"cdp_api_key_private_key", "cdp-private-ok"},
           {"skill_cred_ELEVENLABS_API_KEY", nul},
           {"skill_cred_MY_TOOL_KEY", "tool-ok"},
           {"cb_trade_w1_name", nul},
           {"cb_trade_w2_name", "trade-name-2"},
           {"cb_trade_w2_secret", "trade-secret-2"}}) {
    ASSERT_TRUE(store().set(entry, value)) << entry;
  }
  node::env::set_wallet_loader([] { return Result<Json>(Json::parse(R"([{"id":"w1","type":"trade"}])")); });
  const std::vector<std::string> left_out = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY",
                                             "GEMINI_API_KEY", "KV_TEAM_SUPABASE_REFRESH_TOKEN",
                                             "CDP_API_KEY_NAME", "ELEVENLABS_API_KEY", "CB_TRADE_KEY_NAME"};
  Json recorded = Json::array({"MISTRAL_API_KEY", "MY_TOOL_KEY"});
  for (const auto& name : left_out) recorded.push_back(name);
  node_.set_script(Json{{"record_env", recorded}});

  auto every_call_works = [&](const std::string& when) {
    SCOPED_TRACE(when);
    node_.clear_records();
    testing::internal::CaptureStderr();
    auto one_shot = node::run_node_api({"echo-env", "MISTRAL_API_KEY"});
    auto worker = node::run_node_api({"agent-list"});
    auto bridge = node::env::bridge_environment();
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(one_shot) << one_shot.error();
    ASSERT_TRUE(worker) << worker.error();
    ASSERT_TRUE(bridge) << bridge.error();
    EXPECT_EQ(Json::parse(*one_shot, nullptr, false).value("data", Json()).value("value", Json()), "mistral-ok");
    EXPECT_TRUE(Json::parse(*worker, nullptr, false).value("success", false)) << worker->substr(0, 300);
    auto records = node_.records_for("echo-env");
    ASSERT_EQ(records.size(), 1u);
    const Json& env = records.front()["env"];
    EXPECT_EQ(env.value("MY_TOOL_KEY", ""), "tool-ok");
    EXPECT_EQ(env.value("CDP_API_KEY_PRIVATE_KEY", ""), "cdp-private-ok");
    for (const auto& name : left_out) {
      EXPECT_FALSE(env.contains(name)) << name;
      EXPECT_NE(said.find("[node] " + name + " left out of the child's environment: its stored value holds a NUL "
                                             "byte; save it again\n"),
                std::string::npos)
          << name << ": " << said;
    }
    EXPECT_TRUE(bridge->removes("ANTHROPIC_API_KEY"));
    EXPECT_EQ(bridge->get("MISTRAL_API_KEY"), "mistral-ok");
  };
  every_call_works("first start");
  node::testing::discard_all_workers();
  table_ = CommandTable();
  credentials::register_commands(table_);
  every_call_works("after a restart");

  // The trade child: another wallet's call goes on without the general key;
  // this wallet's own key is what the call needs, so it says why it stops.
  auto other = trading::cb_products("w2");
  EXPECT_TRUE(other) << other.error();
  auto trade = node_.records_for("cb-products");
  ASSERT_EQ(trade.size(), 1u);
  EXPECT_EQ(trade.front()["env"].value("CB_TRADE_KEY_NAME", ""), "trade-name-2");
  EXPECT_FALSE(trade.front()["env"].contains("ANTHROPIC_API_KEY"));
  EXPECT_EQ(trading::cb_products("w1").error(),
            "The stored key of this wallet holds a NUL byte: re-add the wallet with its credentials.");
  node::env::set_wallet_loader(nullptr);
}

// Each secret is bounded, and so is their sum: what a child's environment
// carries stays under what the kernel takes for a program's arguments and
// environment together. A save past that budget is refused; values stored
// past it before are left out by name, and every Node call still starts.
TEST_F(NodeChildTest, ManySecretsUnderTheBoundLeaveEveryNodeCallWorking) {
  // 40 pass the budget under the usual 8 MiB stack limit; more under a larger one.
  const int kCount = std::max<int>(40, static_cast<int>(node::env::child_environment_budget() / 65'000) + 4);
  auto name = [](int i) { return fmt::format("TOOL_KEY_{:02}", i); };
  auto value = [](int i) { return std::string(65'000, static_cast<char>('a' + i % 26)); };
  std::vector<std::string> all, accepted, refused;
  for (int i = 0; i < kCount; ++i) {
    all.push_back(name(i));
    auto saved = invoke("save_skill_cred", {{"key", name(i)}, {"value", value(i)}});
    if (saved) {
      EXPECT_TRUE(refused.empty()) << name(i) << " was saved after an equal one was refused";
      accepted.push_back(name(i));
      continue;
    }
    refused.push_back(name(i));
    EXPECT_TRUE(saved.error().starts_with("The credential " + name(i) +
                                          " cannot be saved: with it the secrets that Node programs receive would "
                                          "take "))
        << saved.error();
    EXPECT_NE(saved.error().find("bytes their environment has room for. Delete a credential you no longer use, "
                                 "or save a shorter value."),
              std::string::npos)
        << saved.error();
    EXPECT_FALSE(store().peek("skill_cred_" + name(i))) << name(i);
  }
  ASSERT_FALSE(accepted.empty());
  EXPECT_FALSE(refused.empty()) << "all " << kCount << " secrets of 65,000 bytes were accepted";
  EXPECT_EQ(config().value("skillCredKeys", Json::array()), Json(accepted));
  auto provider = invoke("save_provider_key", {{"provider", "openai"}, {"key", value(0)}});
  EXPECT_TRUE(!provider && provider.error().starts_with("The provider key cannot be saved: with it the secrets"))
      << (provider ? "saved" : provider.error());
  EXPECT_FALSE(store().peek("api_key_openai"));

  // The rest stored by a build that did not count them: straight into the
  // store and the list.
  Json listed = config();
  listed["skillCredKeys"] = all;
  write_config(listed);
  for (int i = static_cast<int>(accepted.size()); i < kCount; ++i)
    ASSERT_TRUE(store().set("skill_cred_" + name(i), value(i)));
  node_.set_script(Json{{"record_env", all}});

  auto every_call_works = [&](const std::string& when) {
    SCOPED_TRACE(when);
    node_.clear_records();
    testing::internal::CaptureStderr();
    auto one_shot = node::run_node_api({"echo-env", accepted.front()});
    auto worker = node::run_node_api({"agent-list"});
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(one_shot) << one_shot.error();
    EXPECT_TRUE(worker) << worker.error();
    if (!one_shot || !worker) return;
    EXPECT_EQ(Json::parse(*one_shot, nullptr, false).value("data", Json()).value("value", Json()), value(0));
    EXPECT_TRUE(Json::parse(*worker, nullptr, false).value("success", false)) << worker->substr(0, 300);
    auto records = node_.records_for("echo-env");
    ASSERT_EQ(records.size(), 1u);
    const Json& env = records.front()["env"];
    for (std::size_t i = 0; i < all.size(); ++i) {
      const bool kept = i < accepted.size();
      EXPECT_EQ(env.contains(all[i]), kept) << all[i];
      if (kept) continue;
      EXPECT_NE(said.find("[node] " + all[i] + " left out of the child's environment: with it the secrets in it "
                                               "would take more than the "),
                std::string::npos)
          << all[i] << ": " << said.substr(0, 600);
    }
  };
  every_call_works("first start");
  // A restart: no worker left, the commands registered anew.
  node::testing::discard_all_workers();
  table_ = CommandTable();
  credentials::register_commands(table_);
  every_call_works("after a restart");
}

TEST_F(NodeChildTest, ProviderKeysSavedThroughIpcLiveInTheKeyringAndReachTheChild) {
  KORV_REQUIRE_REAL_KEYRING();
  auto keyring = std::make_shared<secrets::LibsecretStore>();
  secrets::ScopedSecretStore real(keyring);
  struct Key {
    std::string provider, variable, key;
  };
  const std::vector<Key> keys = {{"meta", "MODEL_API_KEY", "sk-meta-7f3e1c"},
                                 {"huggingface", "HF_API_TOKEN", "hf_token_5a9d2b"},
                                 {"mistral", "MISTRAL_API_KEY", "mistral-key-0c4e8f"}};
  for (const auto& k : keys) {
    auto saved = invoke("save_provider_key", {{"provider", k.provider}, {"key", k.key}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, "null");
  }
  for (const auto& k : keys) {
    auto stored = keyring->get("api_key_" + k.provider);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->value_or(""), k.key);
    EXPECT_EQ(*invoke("get_provider_key", {{"provider", k.provider}}), json::dump(k.key));
  }
  EXPECT_EQ(*invoke("list_provider_keys", Json::object()), R"(["meta","huggingface","mistral"])");

  // Nothing of any key in any file of the data folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_folder())) {
    if (!entry.is_regular_file()) continue;
    std::string content = read_file(entry.path());
    for (const auto& k : keys) EXPECT_EQ(content.find(k.key), std::string::npos) << entry.path();
  }

  for (const auto& k : keys) {
    Json data = node_data({"echo-env", k.variable});
    EXPECT_EQ(data.value("value", Json()), k.key) << k.variable;
  }

  ASSERT_TRUE(invoke("delete_provider_key", {{"provider", "mistral"}}));
  auto gone = keyring->get("api_key_mistral");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(node_data({"echo-env", "MISTRAL_API_KEY"}).value("value", Json("unset")), Json());
  for (const auto& k : keys) ASSERT_TRUE(keyring->remove("api_key_" + k.provider));
}

// The Secret Service keeps a value whole, NUL bytes included: one stored by
// an older build reaches the environment assembly as it is.
TEST_F(NodeChildTest, AKeyringValueHoldingANulIsRefusedAtSaveAndStopsNoCall) {
  KORV_REQUIRE_REAL_KEYRING();
  using namespace std::string_literals;
  // A service of its own: other tests use the keyring at the same time.
  auto keyring = std::make_shared<secrets::LibsecretStore>("korvane-test-" + files::random_name_part());
  secrets::ScopedSecretStore real(keyring);
  auto refused = invoke("save_provider_key", {{"provider", "anthropic"}, {"key", "sk-a\0b"s}});
  EXPECT_EQ(refused ? std::string("saved") : refused.error(), "Invalid provider key: it holds a NUL byte");
  auto none = keyring->get("api_key_anthropic");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(invoke("save_provider_key", {{"provider", "mistral"}, {"key", "mistral-key-0c4e8f"}}));
  ASSERT_TRUE(keyring->set("api_key_anthropic", "sk-a\0b"s));
  auto held = keyring->get("api_key_anthropic");
  ASSERT_TRUE(held && held->has_value());
  EXPECT_EQ(**held, "sk-a\0b"s) << "the keyring cut the value short";
  write_config(Json{{"providerKeys", {"anthropic", "mistral"}}});
  node_.set_script(Json{{"record_env", {"ANTHROPIC_API_KEY"}}});
  testing::internal::CaptureStderr();
  Json data = node_data({"echo-env", "MISTRAL_API_KEY"});
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(data.value("value", Json()), "mistral-key-0c4e8f") << data.dump();
  auto records = node_.records_for("echo-env");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records.front()["env"].contains("ANTHROPIC_API_KEY"));
  EXPECT_NE(said.find("[node] ANTHROPIC_API_KEY left out of the child's environment: its stored value holds a NUL "
                      "byte"),
            std::string::npos)
      << said;
  for (const char* entry : {"api_key_anthropic", "api_key_mistral"}) ASSERT_TRUE(keyring->remove(entry));
}

// Calls through the real dispatcher, their answers kept by command name (and
// alive as long as any answer may still come).
class DispatchedCalls {
 public:
  DispatchedCalls(const CommandTable& table, FakeApp& app) : app_(app), dispatcher_(table, app) {}
  // `on_answer` runs as the answer comes, under the answers' lock.
  void send(const std::string& command, const Json& args, std::function<void()> on_answer = {}) {
    IpcCall c{command, json::dump(args)};
    c.window = app_.window("main");
    c.answer = [state = state_, command, on_answer](Result<std::string> r) {
      std::lock_guard lock(state->m);
      if (on_answer) on_answer();
      state->by_command[command] = r ? *r : "err " + r.error();
    };
    ASSERT_TRUE(dispatcher_.dispatch(std::move(c)));
  }
  bool answered(const std::string& command) const {
    std::lock_guard lock(state_->m);
    return state_->by_command.contains(command);
  }
  std::string answer(const std::string& command) const {
    std::lock_guard lock(state_->m);
    return state_->by_command[command];
  }

 private:
  struct State {
    std::mutex m;
    std::map<std::string, std::string> by_command;
  };
  FakeApp& app_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  dispatch::Dispatcher dispatcher_;
};

// A key derived from an OAuth account while a call's environment is built
// is a helper child's start, not the call's: a key deleted after the call
// was sent, while that helper is held, waits for the call's own child,
// which gets the key as it was; the doors judge the whole build silently.
TEST_F(NodeChildTest, AKeyHelperHeldWhileTheEnvironmentIsBuiltSpeaksNotForTheCall) {
  verify(kAccountA, 80000);
  // Candidates are taken in name order: the OAuth account's first, then
  // the stored key.
  ASSERT_TRUE(credentials::oauth_connect_provider("anthropic")) << "connect";
  ASSERT_TRUE(credentials::save_provider_key("openai", "sk-stored-before"));
  // The key the save's room check derived is forgotten: the call derives it.
  credentials::cache_oauth_api_key_result("anthropic", "", 0);
  node_.clear_records();
  crm::register_commands(table_);
  const std::filesystem::path go = data_folder() / "helper-go";
  node_.set_script(Json{{"record_env", {"OPENAI_API_KEY", "ANTHROPIC_API_KEY"}},
                        {"methods", {{"oauth-get-api-key", {{"wait_for_file", go.string()}}}}}});

  auto child_had_started_at_delete = std::make_shared<bool>(false);
  DispatchedCalls calls(table_, app_);
  store_door::set_checking_for_tests(true);
  calls.send("crm_tags_list", Json::object());
  ASSERT_FALSE(node_.wait_for_records("oauth-get-api-key", 1).empty()) << "the key helper never started";
  calls.send("delete_provider_key", {{"provider", "openai"}}, [&node = node_, child_had_started_at_delete] {
    *child_had_started_at_delete = !node.records_for("crm-tags-list").empty();
  });
  // Time for a deletion that overtook the call to show.
  EXPECT_FALSE(test::wait_until([&] { return calls.answered("delete_provider_key"); }, 1500ms))
      << "the deletion ran while the call's environment was being built";
  test::write_file(go, "");
  ASSERT_TRUE(test::wait_until([&] { return calls.answered("crm_tags_list") && calls.answered("delete_provider_key"); }));
  store_door::set_checking_for_tests(false);

  const auto records = node_.records_for("crm-tags-list");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front()["env"].value("OPENAI_API_KEY", "absent"), "sk-stored-before");
  EXPECT_EQ(records.front()["env"].value("ANTHROPIC_API_KEY", "absent"), "derived-anthropic");
  EXPECT_TRUE(*child_had_started_at_delete);
  EXPECT_EQ(calls.answer("delete_provider_key"), "null");
  EXPECT_EQ(credentials::get_provider_key("openai"), "");
}

// A short call's child asks the credential service while it runs: a key
// saved after the call was sent waits for its answer, and the child is
// handed the key as it was when the call was sent.
TEST_F(NodeChildTest, AKeySavedAfterAShortCallWasSentNeverReachesItsChild) {
  write_config(Json{{"skillCredKeys", {"SERPER_API_KEY"}}});
  ASSERT_TRUE(store().set("skill_cred_SERPER_API_KEY", "old-value"));
  // The contacts' method asks the service for the key once it is let go.
  const TempDir handlers("korv-asking-handlers");
  const auto handler = handlers.path() / "zz_asking_contacts.js";
  test::write_file(handler, R"(const creds = require('./credentials.js');
module.exports = {
  'crm-contacts-list': (ctx) => creds['credential-ipc-request']({ ...ctx, args: ['/skill-cred?key=SERPER_API_KEY'] }),
};
)");
  node_.add_handlers(handler);
  struct Removed {
    std::filesystem::path installed;
    ~Removed() { std::filesystem::remove(installed); }
  } removed{node_.resource_dir() / "bundle" / "handlers" / handler.filename()};
  crm::register_commands(table_);
  const std::filesystem::path go = data_folder() / "contacts-go";
  node_.script("crm-contacts-list", {{"wait_for_file", go.string()}});

  DispatchedCalls calls(table_, app_);
  calls.send("crm_contacts_list", Json::object());
  ASSERT_FALSE(node_.wait_for_records("crm-contacts-list", 1).empty()) << "the child never started";
  calls.send("save_skill_cred", {{"key", "SERPER_API_KEY"}, {"value", "new-value"}});
  // Time for a save that overtook the call to show.
  EXPECT_FALSE(test::wait_until([&] { return calls.answered("save_skill_cred"); }, 1500ms))
      << "the save ran while the child could still ask for the key";
  test::write_file(go, "");
  ASSERT_TRUE(test::wait_until([&] { return calls.answered("crm_contacts_list") && calls.answered("save_skill_cred"); }));
  const Json asked = Json::parse(calls.answer("crm_contacts_list"), nullptr, false);
  EXPECT_EQ(asked.value("body", ""), R"({"key":"SERPER_API_KEY","value":"old-value"})") << calls.answer("crm_contacts_list");
  EXPECT_EQ(calls.answer("save_skill_cred"), "null");
  EXPECT_EQ(store().peek("skill_cred_SERPER_API_KEY"), "new-value");
}

// A secret of the settings written into config.json while the program runs
// (by hand, the file browser, a restore) is what get_config shows and what
// a Node child gets, until the next start moves it into the store; a blank
// copy, or one holding a NUL, leaves the store's.
TEST_F(NodeChildTest, ASettingsKeyInTheFileIsTheKeyChildrenGetUntilItIsMoved) {
  ASSERT_TRUE(store().set("api_key", "sk-stored"));
  ASSERT_TRUE(store().set("cdp_api_key_name", "cdp-stored"));
  node_.set_script(Json{{"record_env", {"ANTHROPIC_API_KEY"}}});
  struct Case {
    const char* what;
    Json file_copy;  // of apiKey and cdpApiKeyName
    const char* key;
    const char* cdp_name;
  };
  const Case cases[] = {
      {"copies written by hand", "by-hand", "by-hand", "by-hand"},
      {"blank copies", "", "sk-stored", "cdp-stored"},
      {"copies holding a NUL", std::string("by\0hand", 7), "sk-stored", "cdp-stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(Json{{"apiKey", c.file_copy}, {"cdpApiKeyName", c.file_copy}});
    node_.clear_records();
    node_data({"crm-tags-list"});
    const auto records = node_.records_for("crm-tags-list");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front()["env"].value("ANTHROPIC_API_KEY", "absent"), c.key);
    EXPECT_EQ(records.front()["env"].value("CDP_API_KEY_NAME", "absent"), c.cdp_name);
  }
  // Moved at the next start: the child gets the same key from the store.
  write_config(Json{{"apiKey", "by-hand"}});
  data::move_config_secrets_to_store();
  EXPECT_FALSE(config().contains("apiKey"));
  node_.clear_records();
  node_data({"crm-tags-list"});
  const auto records = node_.records_for("crm-tags-list");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front()["env"].value("ANTHROPIC_API_KEY", "absent"), "by-hand");
}

// A sign-in is long work: while the user signs in in the browser (its child
// held), the keys are saved and read beside it; the credentials it brings
// back are stored as a short change once it returns, under the door check.
TEST_F(NodeChildTest, ASignInUnderWayHoldsNoKeyBack) {
  verify(kAccountA, 80000);
  auto keyring = std::make_shared<secrets::LibsecretStore>("korvane-test-" + files::random_name_part());
  secrets::ScopedSecretStore real(keyring);
  const auto go = std::filesystem::path(::testing::TempDir()) / ("sign-in-go-" + files::random_name_part());
  node_.script("oauth-login", {{"wait_for_file", go.string()}});
  dispatch::Dispatcher dispatcher(table_, app_);
  store_door::set_checking_for_tests(true);
  auto signed_in = dispatch_later(dispatcher, "oauth_connect_provider", {{"provider", "anthropic"}});
  ASSERT_FALSE(node_.wait_for_records("oauth-login", 1).empty()) << "the sign-in never started";
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"save_provider_key", {{"provider", "mistral"}, {"key", "mistral-key-beside"}}},
           {"get_provider_key", {{"provider", "mistral"}}},
           {"list_provider_keys", Json::object()},
           {"list_oauth_providers", Json::object()}}) {
    auto answer = dispatch_later(dispatcher, command, args);
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << command << " waited for the sign-in";
    EXPECT_TRUE(answer.get()) << command;
  }
  EXPECT_NE(signed_in.wait_for(0s), std::future_status::ready) << "the sign-in ended before the calls beside it";
  std::ofstream(go).put('\n');
  ASSERT_EQ(signed_in.wait_for(60s), std::future_status::ready);
  auto answer = signed_in.get();
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_TRUE(credentials::get_oauth_provider_status("anthropic").connected);
  store_door::set_checking_for_tests(false);
  std::filesystem::remove(go);
  ASSERT_TRUE(keyring->remove("api_key_mistral"));
}

// The key derived from an OAuth account comes from a helper's child started
// while the call still builds its own child's environment: the call has not
// taken its inputs then, so under the door check the rest of the
// environment is read as the start it is, and the child gets the key.
TEST_F(NodeChildTest, AKeyHelpersChildIsNotTheStartOfTheCallItServes) {
  verify(kAccountA, 80000);
  ASSERT_TRUE(credentials::oauth_connect_provider("openai-codex")) << "connect";
  // Any key derived before has expired.
  const auto later = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24 * 365))
                         .count();
  credentials::oauth_testing::set_cache_clock([later] { return static_cast<std::uint64_t>(later); });
  table_.async("key_probe", {}, [] { return node::run_node_api({"echo-env", "OPENAI_CODEX_API_KEY"}); })
      .reads_to_start(node::kChildEnvironmentReads);
  dispatch::Dispatcher dispatcher(table_, app_);
  store_door::set_checking_for_tests(true);
  auto answer = test::dispatch_later(dispatcher, "key_probe").get();
  store_door::set_checking_for_tests(false);
  credentials::oauth_testing::set_cache_clock(nullptr);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(answer->find("derived-openai-codex"), std::string::npos) << *answer;
  EXPECT_FALSE(node_.records_for("oauth-get-api-key").empty()) << "no key was derived for the child";
}

TEST_F(NodeChildTest, OAuthChildrenAreStoppedAtExit) {
  verify(kAccountA, 80000);
  // A ChatGPT connection made through the stand-in's sign-in.
  ASSERT_TRUE(credentials::oauth_connect_provider("openai-codex")) << "connect";
  ASSERT_TRUE(credentials::get_oauth_provider_status("openai-codex").connected);

  struct Case {
    const char* method;
    std::function<std::string()> run;  // what the command answered
  };
  std::vector<Case> cases = {
      {"oauth-login",
       [] {
         auto r = credentials::oauth_connect_provider("anthropic");
         return r ? std::string("connected") : r.error();
       }},
      {"oauth-verify-model",
       [] {
         auto r = credentials::verify_chatgpt_model("gpt-6-sol");
         return r ? std::string("verified") : r.error();
       }},
      {"oauth-get-api-key",
       [] {
         node::env::ChildEnv env;
         credentials::inject_provider_keys(env);
         return env.get("OPENAI_CODEX_API_KEY").value_or("no key");
       }},
  };
  const std::map<std::string, std::string> expected = {
      {"oauth-login", "Account connection failed. Reconnect in Settings and try again."},
      {"oauth-verify-model",
       "ChatGPT model verification did not complete successfully. Check your connection and account, then try again. "
       "No model has been changed."},
      {"oauth-get-api-key", "no key"},
  };
  for (const auto& c : cases) {
    node_.clear_records();
    node_.script(c.method, {{"delay_ms", 120000}});
    auto answered = std::async(std::launch::async, c.run);
    int pid = 0;
    for (int i = 0; i < 500 && pid == 0; ++i) {
      auto records = node_.records_for(c.method);
      if (!records.empty()) pid = records.back().value("pid", 0);
      else std::this_thread::sleep_for(10ms);
    }
    bool alive = pid != 0 && process_alive(pid);
    node::stop_node_api_children_for_exit();  // what every exit path does
    ASSERT_NE(pid, 0) << c.method;
    EXPECT_TRUE(alive) << c.method;
    ASSERT_EQ(answered.wait_for(korv::test::kBusyMachineWait), std::future_status::ready) << c.method;
    EXPECT_EQ(answered.get(), expected.at(c.method)) << c.method;
    EXPECT_TRUE(wait_until_dead(pid)) << c.method;
    node_.script(c.method, nullptr);
  }
  // No staged credentials file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(files::temp_dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("korv-oauth-" + std::to_string(::getpid()) + "-"))
        << entry.path();
  }
}

}  // namespace
}  // namespace korv::test
