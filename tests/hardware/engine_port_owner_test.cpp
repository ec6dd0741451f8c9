// Whose program holds the engine's port decides whether the local-model
// commands use it: the engine's API played on the fixed port 11434 (free in
// this program's own network), its socket made once as another user's and
// once as the user's.
#include <sys/fsuid.h>
#include <unistd.h>

#include "core/loopback_listeners.hpp"
#include "hardware/ollama_local.hpp"
#include "hardware_test_support.hpp"
#include "support/own_network.hpp"
#include "support/other_users.hpp"

namespace korv::hardware {
namespace {

namespace fs = std::filesystem;
using test::ScriptedReply;

constexpr std::uint16_t kEnginePort = 11434;

// The engine's API with its sockets made while this thread acts on files as
// `uid`: the kernel lists them as that user's, as it lists a program's of
// theirs, and so do the program's checks.
std::unique_ptr<test::OllamaApi> engine_api_of(uid_t uid) {
  ::setfsuid(uid);
  auto api = std::make_unique<test::OllamaApi>(kEnginePort);
  ::setfsuid(::geteuid());
  return api;
}

Json vector_of(std::size_t count, double value) { return Json(std::vector<double>(count, value)); }

// The engine's executable in its managed folder, which each command would
// run (for "--version", "serve" or "rm") once it counts the engine as ours.
class EnginePortOwner : public test::HardwareTest {
 protected:
  void SetUp() override {
    if (!test::own_network_error().empty()) GTEST_SKIP() << "the engine's port 11434: " << test::own_network_error();
    if (::geteuid() != 0) GTEST_SKIP() << "another user's socket needs root";
    test::EngineScript script;
    script.ready_file = scratch_.path() / "ready";
    test::write_engine_script(managed() / "ollama", script, scratch_.path() / "calls.log");
    testing::set_ollama_address("");
  }
  std::string engine_runs() const {
    std::error_code ec;
    return fs::exists(scratch_.path() / "calls.log", ec) ? test::read_file(scratch_.path() / "calls.log") : "";
  }
};

TEST_F(EnginePortOwner, AnotherUsersProgramOnTheEnginesPortIsNeverAskedAndEveryEngineCommandSaysWhoHoldsIt) {
  const fs::path models = scratch_.path() / "models";
  const std::string refusal =
      "Another user's program (nobody) holds the engine's port 11434, so nothing was sent to it. Stop that program, "
      "then retry memory setup.";
  const std::string failure = "ERR:[memory:service:port_not_ours] " + refusal;
  struct Row {
    const char* command;
    Json args;
    std::string theirs;  // the answer with another user's program on the port
    std::string ours;    // with the user's; "" for a report checked below
  };
  const std::vector<Row> rows = {
      {"check_ollama_installed", Json::object(), failure, "true"},
      {"detect_system_hardware", Json::object(), failure, ""},
      {"get_model_recommendation", Json::object(), failure, ""},
      {"detect_hardware_and_recommend", Json::object(), failure, ""},
      {"ensure_ollama_running", Json::object(), failure, "\"already_running\""},
      {"install_ollama", Json::object(), failure, "\"already_installed\""},
      {"list_ollama_models", Json::object(), failure, R"([{"name":"mine:latest","size":"","modified":""}])"},
      {"check_ollama_model", {{"modelId", "mine"}}, failure, "true"},
      {"pull_ollama_model", {{"modelId", "mine"}}, failure, "\"complete\""},
      {"verify_ollama_memory", {{"modelId", "mine"}}, failure, "\"ready\""},
      {"delete_ollama_model", {{"modelId", "mine"}}, failure, "\"deleted\""},
      // Saving the folder only asks whether an engine runs: one that is not
      // ours is no engine of the user's running.
      {"set_ollama_models_path", {{"path", models.string()}},
       "\"Model folder saved. KV will use it when starting Ollama. Existing model files were not moved.\"",
       "\"Model folder saved for the next KV-managed Ollama start. Ollama is already running and was left untouched. "
       "Quit and restart your Ollama service yourself to apply the folder; external Ollama installations may need "
       "their own OLLAMA_MODELS setting.\""},
  };

  for (const uid_t owner : {test::kUser, ::geteuid()}) {
    const bool theirs = owner != ::geteuid();
    SCOPED_TRACE(theirs ? "another user's program on the port" : "the user's program on the port");
    auto api = engine_api_of(owner);
    const auto listeners = net::loopback_listeners(kEnginePort);
    ASSERT_EQ(listeners.size(), 1u);
    ASSERT_EQ(listeners[0].uid, owner);
    api->set_models(Json::array({{{"name", "mine:latest"}}}));
    api->set_embed_reply(ScriptedReply::json(200, Json{{"embeddings", {vector_of(768, 0.25)}}}.dump()));
    test::HardwareIpc ipc;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.command);
      const std::string answer = test::outcome(ipc.call(row.command, row.args));
      if (theirs) {
        EXPECT_EQ(answer, row.theirs);
      } else if (!row.ours.empty()) {
        EXPECT_EQ(answer, row.ours);
      } else {
        const Json report = Json::parse(answer, nullptr, false);
        ASSERT_TRUE(report.is_object()) << answer;
        if (report.contains("hardware")) {
          EXPECT_EQ(report["hardware"]["ollamaInstalled"], true) << answer;
        } else if (report.contains("cpuBrand")) {
          EXPECT_EQ(report["ollamaInstalled"], true) << answer;
        } else {
          EXPECT_TRUE(report.contains("modelId")) << answer;
        }
      }
    }
    if (theirs) {
      EXPECT_TRUE(api->server().requests().empty()) << api->server().requests().front().path;
      EXPECT_EQ(engine_runs(), "") << "the engine's command line ran, and would have asked the port's holder";
      EXPECT_TRUE(ipc.app().payloads("ollama-pull-progress").empty());
    } else {
      for (const char* path : {"/api/tags", "/api/pull", "/api/embed"})
        EXPECT_FALSE(api->requests(path).empty()) << path << " was not asked";
      EXPECT_NE(engine_runs().find("rm mine\n"), std::string::npos) << engine_runs();
    }
    api.reset();
  }
}

}  // namespace
}  // namespace korv::hardware
