#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hardware/model_folder.hpp"
#include "hardware_test_support.hpp"

namespace korv::hardware {
namespace {

namespace fs = std::filesystem;
using test::HardwareTest;

constexpr const char* kSaved =
    "\"Model folder saved. KV will use it when starting Ollama. Existing model files were not moved.\"";

TEST_F(HardwareTest, TwoSavesKeepTheFirstAsPreviousAndLeaveNoProbeBehind) {
  test::HardwareIpc ipc;
  const fs::path first = scratch_.path() / "models one";
  const fs::path second = scratch_.path() / "deep" / "models \"two\"";
  EXPECT_EQ(test::outcome(ipc.call("set_ollama_models_path", {{"path", first.string()}})), kSaved);
  EXPECT_EQ(test::outcome(ipc.call("set_ollama_models_path", {{"path", second.string()}})), kSaved);
  EXPECT_EQ(test::read_file(managed() / "model-path.json"), Json(second.string()).dump());
  EXPECT_EQ(test::read_file(managed() / "model-path.json.previous"), Json(first.string()).dump());
  EXPECT_FALSE(fs::exists(managed() / "model-path.json.pending"));
  EXPECT_TRUE(fs::is_directory(second));
  EXPECT_TRUE(fs::is_empty(second)) << "the write probe is removed";
  EXPECT_EQ(test::outcome(ipc.call("get_ollama_models_path")), Json(second.string()).dump());
}

TEST_F(HardwareTest, InvalidFoldersAreRefusedBeforeAnythingIsCreated) {
  test::HardwareIpc ipc;
  for (const std::string path : {"relative/models", "", "/srv/with\ttab", "/srv/with\nline", "/srv/c1\xc2\x85x",
                                 "/srv/del\x7f"}) {
    EXPECT_EQ(test::outcome(ipc.call("set_ollama_models_path", {{"path", path}})),
              "ERR:[memory:service:model_path_invalid] Choose an absolute model-folder path without control "
              "characters.")
        << path;
  }
  EXPECT_FALSE(fs::exists(managed()));
  EXPECT_TRUE(valid_model_folder("/srv/caf\xc3\xa9 \xc2\xa0models"));  // U+00A0 is no control character
}

// Sets or clears a folder's immutable flag (no one, root included, may add
// to it); the error number when the file system or the process cannot.
int set_immutable(const fs::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = 0;
  int error = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
  if (error == 0) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = errno;
  }
  ::close(fd);
  return error;
}

TEST_F(HardwareTest, AFolderThatCannotBeWrittenKeepsTheSavedSetting) {
  test::HardwareIpc ipc;
  const fs::path good = scratch_.path() / "good";
  ASSERT_TRUE(ipc.call("set_ollama_models_path", {{"path", good.string()}}));
  const fs::path locked = scratch_.path() / "locked";
  fs::create_directories(locked);
  // Modes do not stop root (as CI runs): an immutable folder does.
  fs::permissions(locked, fs::perms(0555));
  if (::geteuid() == 0) {
    if (const int error = set_immutable(locked, true); error != 0)
      GTEST_SKIP() << "root writes everywhere, and this file system keeps no immutable folder: " << std::strerror(error);
  }
  struct Unlock {
    fs::path folder;
    ~Unlock() {
      if (::geteuid() == 0) set_immutable(folder, false);
    }
  } unlock{locked};
  EXPECT_EQ(test::outcome(ipc.call("set_ollama_models_path", {{"path", locked.string()}})),
            "ERR:[memory:service:model_path_unwritable] The selected model folder is not writable. Choose another "
            "folder.");
  EXPECT_EQ(test::read_file(managed() / "model-path.json"), Json(good.string()).dump());
}

TEST_F(HardwareTest, AProbeFileLeftByTheSameProcessIdFailsTheWriteProbe) {
  test::HardwareIpc ipc;
  const fs::path folder = scratch_.path() / "models";
  test::write_file(folder / (".korv-write-check-" + std::to_string(::getpid())), "");
  EXPECT_EQ(test::outcome(ipc.call("set_ollama_models_path", {{"path", folder.string()}})),
            "ERR:[memory:service:model_path_unwritable] The selected model folder is not writable. Choose another "
            "folder.");
  EXPECT_FALSE(fs::exists(managed() / "model-path.json"));
}

TEST_F(HardwareTest, AnEngineAlreadyAnsweringGetsTheLongAnswer) {
  test::OllamaApi api;
  test::HardwareIpc ipc;
  EXPECT_EQ(test::outcome(ipc.call("set_ollama_models_path", {{"path", (scratch_.path() / "m").string()}})),
            "\"Model folder saved for the next KV-managed Ollama start. Ollama is already running and was left "
            "untouched. Quit and restart your Ollama service yourself to apply the folder; external Ollama "
            "installations may need their own OLLAMA_MODELS setting.\"");
}

TEST_F(HardwareTest, ReadingTheSettingTellsAbsentFromBroken) {
  fs::create_directories(managed());
  auto absent = read_configured_model_path(managed());
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
  struct Row {
    std::string content;
    std::string expected;
  };
  const std::string broken =
      "ERR:[memory:service:model_path_invalid] The saved model-folder configuration is invalid. Choose the model "
      "folder again in Settings.";
  const std::string not_absolute =
      "ERR:[memory:service:model_path_invalid] The saved model folder must be an absolute folder path. Choose it "
      "again in Settings.";
  for (const auto& row : std::vector<Row>{{"\"/srv/models\"", "/srv/models"},
                                          {"{\"path\":\"/srv\"}", broken},
                                          {"42", broken},
                                          {"", broken},
                                          {"\"/srv", broken},
                                          {"\"srv/models\"", not_absolute},
                                          {"\"/srv/\\u0007\"", not_absolute}}) {
    test::write_file(managed() / "model-path.json", row.content);
    auto read = read_configured_model_path(managed());
    EXPECT_EQ(read ? read->value_or("<none>") : "ERR:" + read.error(), row.expected) << row.content;
  }
  fs::remove(managed() / "model-path.json");
  fs::create_directories(managed() / "model-path.json");
  auto unreadable = read_configured_model_path(managed());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ("ERR:" + unreadable.error(),
            "ERR:[memory:service:model_path_unreadable] Cannot read the configured model folder. Set a valid model "
            "folder in Settings, then retry.");
}

TEST_F(HardwareTest, TheFolderInEffectPrefersTheSavedSettingThenTheEnvironmentThenTheDefault) {
  // OLLAMA_MODELS is read from the environment: set it only while no thread runs.
  ::unsetenv("OLLAMA_MODELS");
  EXPECT_EQ(get_ollama_models_path(), (home_.path() / ".ollama" / "models").string());
  ::setenv("OLLAMA_MODELS", " \t", 1);
  EXPECT_EQ(get_ollama_models_path(), (home_.path() / ".ollama" / "models").string());
  ::setenv("OLLAMA_MODELS", " /env/models ", 1);
  EXPECT_EQ(get_ollama_models_path(), " /env/models ");
  test::write_file(managed() / "model-path.json", "{\"not\":\"a string\"}");
  EXPECT_EQ(get_ollama_models_path(), " /env/models ") << "a broken setting falls through without a report";
  ASSERT_TRUE(persist_model_path(managed(), "/saved/models"));
  EXPECT_EQ(get_ollama_models_path(), "/saved/models");
  ::unsetenv("OLLAMA_MODELS");
  data::ScopedHomeFolder no_home(std::nullopt);
  EXPECT_EQ(get_ollama_models_path(), "");
}

}  // namespace
}  // namespace korv::hardware
