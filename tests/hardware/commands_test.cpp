#include "hardware_test_support.hpp"
#include "support/command_rows.hpp"

namespace korv::test {
namespace {

TEST(HardwareCommands, TheTableHoldsEachCommandWithItsKeysAndMode) {
  using enum CommandMode;
  const std::vector<CommandRow> rows = {
      {"get_system_metrics", Sync, {}},         {"delete_ollama_model", Sync, {"modelId"}},
      {"list_ollama_models", Async, {}},        {"set_ollama_models_path", Async, {"path"}},
      {"get_ollama_models_path", Sync, {}},     {"verify_ollama_memory", Async, {"modelId"}},
      {"pull_ollama_model", Async, {"modelId"}}, {"install_ollama", Async, {"forceReinstall"}},
      {"ensure_ollama_running", Async, {}},     {"check_ollama_model", Async, {"modelId"}},
      {"check_ollama_installed", Async, {}},    {"detect_hardware_and_recommend", Sync, {}},
      {"get_model_recommendation", Sync, {}},   {"detect_system_hardware", Sync, {}},
  };
  HardwareIpc ipc;
  expect_commands(ipc.table(), rows);
  // The optional flag: absent, null and false mean the same; a text is refused.
  EXPECT_EQ(outcome(ipc.call("install_ollama", {{"forceReinstall", "yes"}})).substr(0, 40),
            "ERR:invalid args `forceReinstall` for co");
}

}  // namespace
}  // namespace korv::test
