// The credential subsystem with real Node children (the stand-in program run
// by the real node) and, where the test session provides it, the real keyring.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/command_table.hpp"
#include "core/files.hpp"
#include "credentials/chatgpt_model_verification.hpp"
#include "credentials/credential_ipc_server.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "credentials/oauth_provider_commands.hpp"
#include "credentials/provider_keys.hpp"
#include "credentials_fixture.hpp"
#include "node/node_api.hpp"
#include "platform/secrets/libsecret_store.hpp"
#include "support/fake_app.hpp"
#include "support/keyring.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/wait_until.hpp"

namespace korv::credentials {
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
    return c->run(CallArgs(call, app_));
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
