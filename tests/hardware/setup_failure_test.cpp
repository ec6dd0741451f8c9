#include <cerrno>

#include "hardware/model_folder.hpp"
#include "hardware/ollama_models.hpp"
#include "hardware/ollama_service.hpp"
#include "hardware/setup_failure.hpp"
#include "hardware_test_support.hpp"

namespace korv::hardware {
namespace {

using test::HardwareTest;

TEST(SetupFailure, EngineErrorTextsMapByTheirFirstMatchingPhrase) {
  struct Row {
    std::string text;
    std::string code;
  };
  for (const auto& row : std::vector<Row>{
           {"write /models/blob: NO SPACE LEFT on device", "disk_full"},
           {"permission denied; also no space left", "disk_full"},
           {"open /models: Permission Denied", "permission_denied"},
           {"Access is denied.", "permission_denied"},
           {"pull model manifest: 412", "engine_outdated"},
           {"error 54128", "engine_outdated"},
           {"this model requires a newer version of Ollama", "engine_outdated"},
           {"Precondition Failed", "engine_outdated"},
           {"file does not exist", "download_failed"},
           {"", "download_failed"},
       }) {
    const std::string failure = model_api_error(row.text);
    EXPECT_TRUE(failure.starts_with("[memory:model:" + row.code + "] ")) << row.text << " -> " << failure;
    EXPECT_EQ(failure.find(row.text.empty() ? "\x01" : row.text), std::string::npos) << "engine text leaked";
  }
  EXPECT_EQ(model_api_error("disk full"),
            "[memory:model:disk_full] There is not enough space for the memory model. Free space on your Ollama model "
            "drive and retry; the download can resume.");
}

TEST(SetupFailure, OnlyAFullDiskReplacesTheCallersCodeAndMessage) {
  EXPECT_EQ(memory_io_error("install", "write_failed", "Cannot save.", ENOSPC),
            "[memory:install:disk_full] There is not enough disk space for local memory setup. Free space on your "
            "user/model drive and retry; existing models are preserved.");
  EXPECT_EQ(memory_io_error("service", "model_path_unwritable", "Cannot save.", EACCES),
            "[memory:service:model_path_unwritable] Cannot save.");
  EXPECT_EQ(memory_io_error("install", "extract_failed", "Cannot extract.", 0),
            "[memory:install:extract_failed] Cannot extract.");
}

TEST_F(HardwareTest, AHolderThatThrowsInterruptsEveryLaterSetupStepButNotTheModelCommands) {
  test::OllamaApi api;
  api.set_models(Json::array({{{"name", "qwen2.5:7b"}}}));
  api.set_tags_reply(test::ScriptedReply::json(200, "{\"models\":[{\"name\":\"qwen2.5:7b\"}]}"));
  EXPECT_THROW((void)with_setup_lock("unused", []() -> Result<std::string> { throw std::runtime_error("fault"); }),
               std::runtime_error);
  ASSERT_TRUE(testing::setup_lock_interrupted());

  // An answering engine is reported without the lock.
  EXPECT_EQ(test::outcome(ensure_ollama_running_sync()), "already_running");
  api.set_tags_reply(test::ScriptedReply::json(503, "{}"));
  EXPECT_EQ(test::outcome(ensure_ollama_running_sync()),
            "ERR:[memory:service:setup_lock] Memory setup was interrupted. Retry setup.");
  EXPECT_EQ(test::outcome(set_ollama_models_path((scratch_.path() / "models").string())),
            "ERR:[memory:service:setup_lock] Memory configuration was interrupted. Retry.");
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "models"));

  api.set_tags_reply(test::ScriptedReply::json(200, "{\"models\":[{\"name\":\"qwen2.5:7b\"}]}"));
  auto listed = list_ollama_models();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(test::outcome(set_ollama_models_path((scratch_.path() / "models").string())),
            "ERR:[memory:service:setup_lock] Memory configuration was interrupted. Retry.");
}

TEST_F(HardwareTest, AnOrdinaryFailureLeavesTheLockUsable) {
  EXPECT_EQ(test::outcome(set_ollama_models_path("relative/models")),
            "ERR:[memory:service:model_path_invalid] Choose an absolute model-folder path without control characters.");
  EXPECT_FALSE(testing::setup_lock_interrupted());
  EXPECT_TRUE(set_ollama_models_path((scratch_.path() / "models").string()));
}

}  // namespace
}  // namespace korv::hardware
