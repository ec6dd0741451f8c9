// A NUL byte in a caller's text, through the real IPC of the real program:
// the Node program gets the whole text through its private spill file, and a
// child that would get it cut short is not started; nothing on disk changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "core/files.hpp"
#include "platform/secrets/secret_store.hpp"
#include "support/e2e_test.hpp"
#include "support/keyring.hpp"
#include "support/loopback_port.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait_until.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

using test::wait_until;

void make_executable(const fs::path& file, const std::string& text) {
  test::write_file(file, text);
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
}

class NulBoundaries : public test::E2eTest {};

// One row per kind of boundary. A Node row names the method and the index
// of the argument that held the NUL; its check looks at what stayed on disk.
TEST_F(NulBoundaries, TheWholeTextReachesTheNodeProgramAndNoChildGetsItCut) {
  KORV_REQUIRE_REAL_KEYRING();
  test::NodeStandIn node;
  test::TempDir home("korv-e2e-nul");
  const fs::path appdata = home / "appdata";
  const fs::path engine_dir = home / ".korv" / "ollama";
  const fs::path models = home / "models";
  const fs::path workspace = home / "workspace";
  const fs::path tts_calls = home / "tts-calls.txt";
  const std::string run = files::random_name_part(8);
  const std::string wallet = "nul-" + run;

  // The engine: answers --version, and "rm <model>" removes that model's file.
  make_executable(engine_dir / "ollama",
                  "#!/bin/sh\n"
                  "if [ \"$1\" = --version ]; then echo 'ollama version is 0.0.0-test'; exit 0; fi\n"
                  "printf '%s\\n' \"$@\" >> '" + (engine_dir / "calls.txt").string() + "'\n"
                  "if [ \"$1\" = rm ]; then rm -f '" + models.string() + "'/\"$2\"; fi\n"
                  "echo \"deleted '$2'\"\n");
  test::write_file(models / "qwen2.5:1.5b", "weights");
  // Speech: the stand-in Python runtime records every edge-tts call.
  fs::create_directories(node.resource_dir() / "bundled-python");
  fs::copy_file(fs::path(KORV_TEST_SUPPORT_DIR) / "tts_stand_in" / "python3",
                node.resource_dir() / "bundled-python" / "python3", fs::copy_options::overwrite_existing);
  test::write_file(home / ".korv" / "config.json", R"({"voiceEnabled":true})");
  // The tunnel: the stand-in cloudflared records every start.
  fs::create_directories(appdata / "Korvane");
  fs::copy_file(fs::path(KORV_BINARY_DIR) / "tests" / "korv_cloudflared_stand_in", appdata / "Korvane" / "cloudflared.exe");
  // Trading: the wallet's keys, and limits that let any product through.
  ASSERT_TRUE(secrets::store().set("cb_trade_" + wallet + "_name", "key-name"));
  ASSERT_TRUE(secrets::store().set("cb_trade_" + wallet + "_secret", "key-secret"));
  // The heartbeat's checklist: one item holding a NUL.
  test::write_file(workspace / "HEARTBEAT.md", "- [ ] Check A\0 and the rest [target=ui]\n"s);

  // Our bridge, started just before the tunnel row: the tunnel publishes
  // nothing else.
  const std::uint16_t bridge_port = test::free_loopback_port();
  test::E2eApp app({.home = home.path(),
                    .env = {{"APPDATA", appdata.string()},
                            {"KORV_TTS_RECORD", tts_calls.string()},
                            {"KORV_BRIDGE_PORT", std::to_string(bridge_port)}},
                    .unset_env = {"LOCALAPPDATA"},
                    .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();
  ASSERT_TRUE(app.listen_events("tts-setup-error"));

  auto agent = app.invoke("agent_create", {{"request", {{"name", "Keep"}, {"model", "m"}, {"persona", "p"}}}});
  ASSERT_TRUE(agent) << agent.error();
  const std::string agent_id = (*agent)["id"];
  ASSERT_EQ(app.invoke("save_trading_limits",
                       {{"walletId", wallet}, {"limits", {{"tradingEnabled", true}, {"allowedAssets", ""}}}}),
            Result<Json>(nullptr));
  ASSERT_TRUE(app.invoke("heartbeat_init", {{"workspaceDir", workspace.string()}}));

  struct NodeRow {
    std::string name;
    std::string command;
    Json payload;
    std::string method;
    std::size_t index;      // in argv, the method at 0
    std::string whole;      // what the Node program must read there
    bool answers_later;     // the command answers before its Node call: wait for the record
    std::function<void()> unchanged = [] {};
    std::string refused = {};  // a text that becomes a file name: refused before any Node call
  };
  const std::vector<NodeRow> node_rows = {
      {"agents", "agent_delete", {{"id", agent_id + "\0junk"s}}, "agent-delete", 1, agent_id + "\0junk"s, false,
       [&] {
         auto agents = app.invoke("agent_list");
         ASSERT_TRUE(agents) << agents.error();
         ASSERT_EQ(agents->size(), 1u) << "the agent was deleted";
         EXPECT_EQ((*agents)[0]["id"], agent_id);
       },
       "Invalid agent id: it holds a NUL byte"},
      {"Team store", "team_store_remove", {{"teamId", "tm-1\0evil"s}}, "team-store-remove", 1, "tm-1\0evil"s, false},
      {"trading",
       "cb_place_order",
       {{"walletId", wallet}, {"productId", "BTC-USD\0; rm -rf"s}, {"side", "BUY"}, {"quoteSize", "5"},
        {"orderType", "market"}},
       "cb-place-order",
       2,
       "BTC-USD\0; rm -rf"s,
       false},
      {"heartbeat", "heartbeat_trigger", Json::object(), "send-agent-message", 3, "", false},
      {"voice", "speak_greeting", {{"text", "hello\0world"s}}, "chat-append", 4, "hello\0world"s, true},
      {"tasks", "task_delete", {{"id", "t1\0t2"s}}, "task-delete", 1, "t1\0t2"s, false},
  };
  for (const auto& r : node_rows) {
    SCOPED_TRACE(r.name);
    node.clear_records();
    auto answer = app.invoke(r.command, r.payload, 60s);  // the answer is the stand-in's; what it read is the point
    if (!r.refused.empty()) {
      EXPECT_EQ(answer, Result<Json>(fail(r.refused)));
      EXPECT_TRUE(node.records_for(r.method).empty()) << "the Node program got a text that was refused";
      r.unchanged();
      continue;
    }
    auto with_text = [&] {
      for (const auto& call : node.records_for(r.method))
        if (call["argv"].size() > r.index && call["kvmsg"].contains(std::to_string(r.index))) return true;
      return false;
    };
    if (r.answers_later) {
      ASSERT_TRUE(wait_until(with_text));
    }
    auto calls = node.records_for(r.method);
    ASSERT_FALSE(calls.empty());
    const Json& call = calls.back();
    const std::string key = std::to_string(r.index);
    ASSERT_GT(call["rawArgv"].size(), r.index);
    const std::string arg = call["rawArgv"][r.index];
    EXPECT_TRUE(arg.starts_with("@kvmsg:")) << "inline: " << arg;
    ASSERT_TRUE(call["kvmsg"].contains(key)) << call.dump();
    const std::string read = call["kvmsg"][key];
    if (r.whole.empty()) {
      // The heartbeat's prompt: the whole item, NUL and all, and what follows it.
      EXPECT_NE(read.find("Check A\0 and the rest"s), std::string::npos) << read;
    } else {
      EXPECT_EQ(read, r.whole);
    }
    EXPECT_EQ(call["kvmsgMode"][key], "600");
    // A call answered before its Node call removes the file when that ends.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(arg.substr(7)); }, r.answers_later ? 20s : 0s))
        << "the spill file outlived the call";
    r.unchanged();
  }

  // Children: refused before anything starts, with the reason in the
  // command's own failure text.
  auto engine = app.invoke("delete_ollama_model", {{"modelId", "qwen2.5:1.5b\0:70b"s}});
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "Failed to run ollama rm: modelId holds a NUL byte");
  EXPECT_TRUE(fs::exists(models / "qwen2.5:1.5b")) << "the installed model was removed";
  // --version ran (the engine was found); rm never did.
  EXPECT_FALSE(fs::exists(engine_dir / "calls.txt")) << test::read_file(engine_dir / "calls.txt");

  // The greeting above was not spoken either (its text holds the NUL too):
  // one setup error for each.
  ASSERT_TRUE(app.invoke("speak_guide", {{"text", "hello\0world"s}}));
  ASSERT_TRUE(app.wait_events("tts-setup-error", 2, 30s)) << "speech did not end";
  EXPECT_FALSE(fs::exists(tts_calls)) << test::read_file(tts_calls);

  // The tunnel's token would reach cloudflared's environment: refused at
  // save, so no start or retry can fail on it.
  auto token = app.invoke("tunnel_save_named_token", {{"token", "eyJ0\0eyJ1"s}});
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "Invalid tunnel token: it holds a NUL byte");
  EXPECT_FALSE(fs::exists(appdata / "Korvane" / "calls.jsonl")) << test::read_file(appdata / "Korvane" / "calls.jsonl");

  (void)secrets::store().remove("cb_trade_" + wallet + "_name");
  (void)secrets::store().remove("cb_trade_" + wallet + "_secret");
}

// The Team connection holds its access token: no command line of any child
// of the program holds it while team_store_add runs, and the Node program
// reads the connection whole from its private file.
TEST_F(NulBoundaries, TeamStoreAddKeepsItsTokenOffEveryCommandLine) {
  test::NodeStandIn node;
  test::TempDir home("korv-e2e-team-token");
  node.script("team-store-add", {{"delay_ms", 4000}});
  test::E2eApp app({.home = home.path(), .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();

  const std::string token = "tok-" + files::random_name_part(24);
  const std::string connection = Json{{"teamId", "tm-1"}, {"url", "https://team.example"}, {"token", token}}.dump();
  ASSERT_TRUE(app.eval("window.__ANSWER__ = window.__KORV__.invoke('team_store_add', {connectionJson: " +
                       Json(connection).dump() + "}).then(() => 'ok', (e) => String(e)); return 1"));
  ASSERT_TRUE(wait_until([&] { return !node.records_for("team-store-add").empty(); }));
  const int pid = node.records_for("team-store-add").front()["pid"];

  // Every process whose parent chain leads to the program, while the Node
  // child is still waiting to answer.
  std::vector<int> seen;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(cmdline.find(token), std::string::npos) << "process " << name << " shows the token";
    seen.push_back(std::stoi(name));
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), pid), seen.end()) << "the Node child had ended already";
  EXPECT_TRUE(test::process_alive(pid)) << "the check did not see the child while it ran";

  auto answer = app.eval("return await window.__ANSWER__", 30s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "ok");
  const Json call = node.records_for("team-store-add").front();
  const std::string arg = call["rawArgv"][1];
  EXPECT_TRUE(arg.starts_with("@kvmsg:")) << arg;
  EXPECT_EQ(call["kvmsg"]["1"], connection);
  EXPECT_EQ(call["kvmsgMode"]["1"], "600");
}

}  // namespace
}  // namespace korv
