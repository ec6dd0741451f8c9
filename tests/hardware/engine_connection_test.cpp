// The engine's port is judged on the connection made to it, not only by a
// look at the port before connecting; the engine's children are told the
// address judged; the model folder is judged each time the engine is started
// with it.
#include <chrono>

#include "hardware/ollama_local.hpp"
#include "hardware_test_support.hpp"
#include "support/other_user_listener.hpp"
#include "support/other_users.hpp"
#include "support/scoped_env.hpp"

namespace korv::hardware {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HardwareTest;

std::string read_if_there(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? test::read_file(path) : "";
}

// Another user's listener that comes and goes every 2 ms wins the gap
// between a look at the port and the connect now and then: whatever the
// look said, no request may reach it.
TEST_F(HardwareTest, AListenerOfAnotherUserThatComesAndGoesOnTheEnginesPortGetsNoRequest) {
  if (auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  test::OtherUserListener flapping(test::OtherUserListener::Flapping{.open_ms = 2});
  ASSERT_TRUE(flapping.listening());
  testing::set_ollama_address("http://127.0.0.1:" + std::to_string(flapping.port()));
  test::HardwareIpc ipc;
  const std::pair<const char*, Json> commands[] = {
      {"list_ollama_models", Json::object()},    {"check_ollama_model", {{"modelId", "theirs"}}},
      {"pull_ollama_model", {{"modelId", "theirs"}}}, {"verify_ollama_memory", {{"modelId", "theirs"}}},
      {"ensure_ollama_running", Json::object()}, {"check_ollama_installed", Json::object()},
      {"detect_system_hardware", Json::object()}, {"get_model_recommendation", Json::object()},
      {"delete_ollama_model", {{"modelId", "theirs"}}},
  };
  constexpr int kCalls = 400;
  const auto limit = std::chrono::steady_clock::now() + 90s;
  for (const auto& [command, args] : commands) {
    SCOPED_TRACE(command);
    int answered = 0;
    for (int i = 0; i < kCalls && std::chrono::steady_clock::now() < limit; ++i) {
      const std::string answer = test::outcome(ipc.call(command, args));
      // No call counts another user's program as the engine (a report's
      // recommendation is made without one).
      const Json report = Json::parse(answer, nullptr, false);
      const bool installed = report.is_object() && report.value("ollamaInstalled", false);
      if (installed || (!answer.starts_with("ERR:") && !report.is_object() && answer != "false")) ++answered;
    }
    EXPECT_EQ(answered, 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now(), limit) << "the calls took too long to count";
  EXPECT_EQ(flapping.received(), "");
  EXPECT_TRUE(ipc.app().payloads("ollama-pull-progress").empty());
}

TEST_F(HardwareTest, TheEnginesCommandLineIsToldTheAddressJudgedNotTheSurroundings) {
  test::OllamaApi api;
  test::write_engine_script(managed() / "ollama", {});
  test::ScopedEnv elsewhere("OLLAMA_HOST", "127.0.0.1:1");
  test::HardwareIpc ipc;
  EXPECT_EQ(test::outcome(ipc.call("delete_ollama_model", {{"modelId", "mine"}})), "\"deleted\"");
  EXPECT_EQ(read_if_there(managed() / "rm-host.txt"),
            "OLLAMA_HOST=" + api.server().origin().substr(std::string("http://").size()) + "\n");
}

// The folder saved (or named by OLLAMA_MODELS) lies in a shared folder, and
// another user swaps it for a link to a folder of theirs after it was set.
TEST_F(HardwareTest, AModelFolderSwappedForAnotherUsersLinkNeverReachesTheEngine) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's link needs root";
  const fs::path shared = scratch_.path() / "shared";
  test::owned_folder(shared, test::kRoot, 01777);
  const fs::path theirs = scratch_.path() / "theirs";
  test::owned_folder(theirs, test::kOther, 0700);
  const fs::path models = shared / "models";

  struct Row {
    const char* name;
    bool saved;  // else named by OLLAMA_MODELS
  };
  for (const Row row : {Row{"saved", true}, Row{"OLLAMA_MODELS", false}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(models);
    fs::remove_all(managed());
    fs::create_directory(models);
    test::ScopedEnv variable("OLLAMA_MODELS", row.saved ? std::nullopt : std::optional(models.string()));
    test::HardwareIpc ipc;
    if (row.saved) {
      const std::string saved = test::outcome(ipc.call("set_ollama_models_path", {{"path", models.string()}}));
      ASSERT_FALSE(saved.starts_with("ERR:")) << saved;
    }
    fs::remove(models);
    test::owned_link(models, theirs, test::kOther);

    test::OllamaApi api;
    const fs::path ready = scratch_.path() / "ready";
    fs::remove(ready);
    api.gate_on(ready);
    test::write_engine_script(managed() / "ollama", {.serve = "ready", .ready_file = ready});
    const std::string answer = test::outcome(ipc.call("ensure_ollama_running"));
    const std::string env = read_if_there(managed() / "serve-env.txt");
    if (row.saved) {
      EXPECT_TRUE(answer.starts_with("ERR:[memory:service:model_path_invalid] The saved model folder " +
                                     models.string() + " cannot be used now"))
          << answer;
      EXPECT_EQ(read_if_there(managed() / "calls.log").find("serve"), std::string::npos);
    } else {
      EXPECT_EQ(answer, "\"started\"");
      EXPECT_NE(env, "");
    }
    EXPECT_EQ(env.find("OLLAMA_MODELS="), std::string::npos) << env;
  }
}

}  // namespace
}  // namespace korv::hardware
