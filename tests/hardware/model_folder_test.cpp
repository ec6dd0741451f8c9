#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "hardware/model_folder.hpp"
#include "hardware_test_support.hpp"
#include "support/child_run.hpp"

namespace korv::hardware {
namespace {

namespace fs = std::filesystem;
using test::HardwareTest;

constexpr const char* kSaved =
    "\"Model folder saved. KV will use it when starting Ollama. Existing model files were not moved.\"";

// This test program started again with KORV_MODEL_PATH_SAVE_DIR set saves
// the folder of KORV_MODEL_PATH_SAVE_PATH into that managed folder before
// main runs, then ends: a program to kill at a chosen system call.
constexpr const char* kSaveDir = "KORV_MODEL_PATH_SAVE_DIR";
constexpr const char* kSavePath = "KORV_MODEL_PATH_SAVE_PATH";
[[maybe_unused]] const bool saver_child = [] {
  const char* dir = std::getenv(kSaveDir);
  const char* path = std::getenv(kSavePath);
  if (dir && path) std::_Exit(persist_model_path(dir, path) ? 0 : 3);
  return false;
}();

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

// Sets or clears one of a folder's inode flags; the error number when the
// file system or the process cannot.
int set_folder_flag(const fs::path& folder, int flag, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = 0;
  int error = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
  if (error == 0) {
    flags = on ? (flags | flag) : (flags & ~flag);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = errno;
  }
  ::close(fd);
  return error;
}
// The immutable flag: no one, root included, may add to the folder.
int set_immutable(const fs::path& folder, bool on) { return set_folder_flag(folder, FS_IMMUTABLE_FL, on); }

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
  // A folder to be made inside it: the cause, and the advice that fits it.
  EXPECT_EQ(test::outcome(ipc.call("set_ollama_models_path", {{"path", (locked / "models").string()}})),
            fmt::format("ERR:[memory:service:model_path_unwritable] Cannot create the model folder: {}. Check "
                        "permissions and available disk space.",
                        ::geteuid() == 0 ? "Operation not permitted" : "Permission denied"));
  EXPECT_EQ(test::read_file(managed() / "model-path.json"), Json(good.string()).dump());
}

// A folder that cannot be made is refused with the system's cause; the
// saved setting stays.
TEST_F(HardwareTest, AFolderThatCannotBeMadeIsRefusedWithItsCause) {
  test::HardwareIpc ipc;
  const fs::path good = scratch_.path() / "good";
  ASSERT_EQ(test::outcome(ipc.call("set_ollama_models_path", {{"path", good.string()}})), kSaved);
  test::write_file(scratch_.path() / "plain.txt", "a file, not a folder");
  const std::string unwritable = "ERR:[memory:service:model_path_unwritable] Cannot create the model folder: ";
  struct Row {
    const char* why;
    fs::path path;
    std::string expected;
  };
  const Row rows[] = {
      {"a name past 255 bytes", scratch_.path() / std::string(256, 'm'), unwritable + "File name too long."},
      {"a file on the way", scratch_.path() / "plain.txt" / "models", unwritable + "Not a directory."},
      {"a name of 255 bytes", scratch_.path() / std::string(255, 'm'), kSaved},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(test::outcome(ipc.call("set_ollama_models_path", {{"path", row.path.string()}})), row.expected);
  }
  EXPECT_EQ(test::read_file(managed() / "model-path.json"), Json(rows[2].path.string()).dump());
  EXPECT_EQ(test::read_file(managed() / "model-path.json.previous"), Json(good.string()).dump());
}

// Run as an ordinary user (root makes any folder): a folder the user may not
// make is refused with the system's cause and the advice that fits it; one
// the user may make is saved.
TEST_F(HardwareTest, AFolderTheUserMayNotMakeGetsTheAdvice) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing an ordinary user needs root";
  constexpr uid_t kUser = 65534;  // nobody
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
  const fs::path roots = scratch_.path() / "root's";
  const fs::path users = scratch_.path() / "the user's";
  fs::create_directories(roots);
  fs::create_directories(users);
  ASSERT_EQ(::chmod(roots.c_str(), 0755), 0);
  ASSERT_EQ(::chown(users.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(home_.path().c_str(), kUser, kUser), 0);
  struct Row {
    const char* why;
    fs::path path;
    std::string answer;
  };
  const Row rows[] = {
      {"inside a folder of root's", roots / "models",
       "[memory:service:model_path_unwritable] Cannot create the model folder: Permission denied. Check permissions "
       "and available disk space."},
      {"inside the user's own folder", users / "models", std::string(kSaved).substr(1, std::strlen(kSaved) - 2)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(test::in_child([&]() -> std::string {
                if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0)
                  return "cannot become the user";
                auto saved = set_ollama_models_path(row.path.string());
                return saved ? *saved : saved.error();
              }),
              row.answer);
  }
  EXPECT_FALSE(fs::exists(roots / "models"));
  EXPECT_EQ(test::read_file(managed() / "model-path.json"), Json((users / "models").string()).dump());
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

// A save killed between its renames (or during its write) leaves files that
// the next start reads as the new folder or the old one, never as no setting.
TEST_F(HardwareTest, ASettingLeftByAKilledSaveReadsAsTheNewFolderOrTheOld) {
  const std::string old_folder = "/srv/old models";
  const std::string new_folder = "/srv/new models";
  const std::string fallback = (home_.path() / ".ollama" / "models").string();
  const std::string torn = Json(new_folder).dump().substr(0, 9);
  struct Row {
    const char* state;
    std::optional<std::string> current, previous, pending;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"killed between the renames", std::nullopt, Json(old_folder).dump(), Json(new_folder).dump(), new_folder},
      {"first save killed before its rename", std::nullopt, std::nullopt, Json(new_folder).dump(), new_folder},
      {"killed while writing after an interrupted save", std::nullopt, Json(old_folder).dump(), torn, old_folder},
      {"killed while writing", Json(old_folder).dump(), std::nullopt, torn, old_folder},
      {"killed before the first rename", Json(old_folder).dump(), std::nullopt, Json(new_folder).dump(), old_folder},
      {"first save killed while writing", std::nullopt, std::nullopt, torn, fallback},
  };
  ::unsetenv("OLLAMA_MODELS");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    fs::remove_all(managed());
    fs::create_directories(managed());
    auto put = [&](const char* name, const std::optional<std::string>& content) {
      if (content) test::write_file(managed() / name, *content);
    };
    put("model-path.json", row.current);
    put("model-path.json.previous", row.previous);
    put("model-path.json.pending", row.pending);
    EXPECT_EQ(get_ollama_models_path(), row.expected);
    test::HardwareIpc restarted;
    EXPECT_EQ(test::outcome(restarted.call("get_ollama_models_path")), Json(row.expected).dump());
    // The next save completes as usual from any of these states.
    const fs::path chosen = scratch_.path() / "chosen";
    EXPECT_EQ(test::outcome(restarted.call("set_ollama_models_path", {{"path", chosen.string()}})), kSaved);
    EXPECT_EQ(get_ollama_models_path(), chosen.string());
    EXPECT_FALSE(fs::exists(managed() / "model-path.json.pending"));
  }
}

// A first save whose rename into place fails leaves no pending file, which
// readers would take for the setting: the folder in effect stays the default.
TEST_F(HardwareTest, AFirstSaveWhoseRenameFailsLeavesNoSettingBehind) {
  ::unsetenv("OLLAMA_MODELS");
  const fs::path dir = managed();
  const std::string report = test::in_child([&] {
    if (!test::fail_renames(EIO)) return std::string("renames cannot be made to fail here");
    auto saved = persist_model_path(dir, "/srv/new models");
    return saved ? std::string("saved") : saved.error();
  });
  EXPECT_EQ(report,
            "[memory:service:model_path_unwritable] Cannot activate the model-folder setting. Previous setting was "
            "preserved.");
  EXPECT_FALSE(fs::exists(dir / "model-path.json.pending"));
  EXPECT_FALSE(fs::exists(dir / "model-path.json"));
  EXPECT_EQ(get_ollama_models_path(), (home_.path() / ".ollama" / "models").string());
  // The same save where the rename works makes the folder the setting.
  ASSERT_TRUE(persist_model_path(dir, "/srv/new models"));
  EXPECT_EQ(get_ollama_models_path(), "/srv/new models");
}

// An append-only managed folder (root included) takes the pending file but
// lets no name go: the rename into place fails and so does the removal of
// the pending file, which readers then take for the setting. The answer says
// that the new folder is in effect, not that the previous setting holds.
TEST_F(HardwareTest, ASaveWhosePendingFileCannotGoSaysTheNewFolderIsInEffect) {
  ::unsetenv("OLLAMA_MODELS");
  const fs::path dir = managed();
  fs::create_directories(dir);
  if (::geteuid() != 0) GTEST_SKIP() << "only root may make a folder append-only";
  if (const int error = set_folder_flag(dir, FS_APPEND_FL, true); error != 0)
    GTEST_SKIP() << "this file system keeps no append-only folder: " << std::strerror(error);
  struct Unlock {
    fs::path folder;
    ~Unlock() { set_folder_flag(folder, FS_APPEND_FL, false); }
  } unlock{dir};
  const fs::path chosen = scratch_.path() / "new models";
  test::HardwareIpc ipc;
  EXPECT_EQ(test::outcome(ipc.call("set_ollama_models_path", {{"path", chosen.string()}})),
            "ERR:[memory:service:model_path_unwritable] Cannot finish saving the model-folder setting. The new "
            "folder is in effect; check the permissions of KV's ollama folder before you change it again.");
  EXPECT_EQ(get_ollama_models_path(), chosen.string());
  EXPECT_TRUE(fs::exists(dir / "model-path.json.pending"));
  EXPECT_FALSE(fs::exists(dir / "model-path.json"));
}

// The same with a real kill: a saver killed by the tracer at its second
// rename, the one that makes the pending file current.
TEST_F(HardwareTest, ASaverKilledAtItsLastRenameLeavesTheNewFolderAfterARestart) {
  if (!test::rename_tracer_installed()) GTEST_SKIP() << "no strace to kill the saver at its rename";
  ::unsetenv("OLLAMA_MODELS");
  ASSERT_TRUE(persist_model_path(managed(), "/srv/old models"));
  auto status =
      test::run_self_killed_at_rename(2, {{kSaveDir, managed().string()}, {kSavePath, "/srv/new models"}});
  ASSERT_TRUE(status) << status.error();
  // The tracer ends as its tracee did.
  ASSERT_EQ(status->signal, SIGKILL) << "the tracer did not stop the saver at its second rename: "
                                      << status->describe();
  ASSERT_FALSE(fs::exists(managed() / "model-path.json")) << "the saver went past its second rename";
  ASSERT_TRUE(fs::exists(managed() / "model-path.json.pending")) << status->describe();
  EXPECT_EQ(test::read_file(managed() / "model-path.json.previous"), Json("/srv/old models").dump());

  test::HardwareIpc restarted;
  EXPECT_EQ(test::outcome(restarted.call("get_ollama_models_path")), Json("/srv/new models").dump());
  auto read = read_configured_model_path(managed());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, std::optional<std::string>("/srv/new models"));
}

}  // namespace
}  // namespace korv::hardware
