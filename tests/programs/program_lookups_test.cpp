// Every lookup that runs what it finds, under one PATH and one working
// folder a row: the model engine's search, git, the desktop opener and the
// Python that runs edge-tts. A stand-in of each records every run of it; one
// that another user could have put (or swapped) in place must never run, and
// the command answers as when nothing is installed, saying why it passed the
// stand-in over. The user's own ~/.local/bin is the control: found and run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hardware/ollama_local.hpp"
#include "hardware/ollama_service.hpp"
#include "hardware/setup_failure.hpp"
#include "node/changelog_commands.hpp"
#include "core/trusted_programs.hpp"
#include "platform/opener.hpp"
#include "support/other_users.hpp"
#include "support/program_home.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "voice/synthesis.hpp"
#include "voice/voice_commands.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Before main, while the program has one thread.
const fs::path home = program_home("korv-lookups-home", {"APPDATA", "USERPROFILE"});
const fs::path places = program_folder("korv-lookups-places");
const fs::path calls = places / "calls.log";

struct StandIn {
  const char* name;
  int exit_code;
};
// python3 fails, so that a found edge-tts leaves nothing to play.
constexpr StandIn kStandIns[] = {{"ollama", 0}, {"git", 0}, {"xdg-open", 0}, {"python3", 3}};

// The stand-ins in `folder` (made, with its mode, for `folder_owner`), each
// file `file_owner`'s.
void stand_ins(const fs::path& folder, uid_t folder_owner, mode_t mode, uid_t file_owner) {
  owned_folder(folder, folder_owner, mode);
  for (const auto& s : kStandIns) {
    owned_file(folder / s.name,
               "#!/bin/sh\necho \"" + std::string(s.name) + " $*\" >> '" + calls.string() + "'\nexit " +
                   std::to_string(s.exit_code) + "\n",
               file_owner, 0755);
  }
}

std::string shown(const Result<std::string>& r) { return r ? "ok " + *r : "error " + r.error(); }
std::string shown(const Status& s) { return s ? "ok" : "error " + s.error(); }
std::string shown(const Result<std::vector<std::string>>& r) { return r ? "ok" : "error " + r.error(); }

class ProgramLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folders and programs need root";
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    saved_cwd_ = fs::current_path();
    // No system folder of the engine's own list, and the real PATH.
    hardware::testing::set_engine_search(std::vector<fs::path>{}, std::nullopt);
    hardware::testing::set_ollama_address("http://127.0.0.1:9");  // no engine answers
    hardware::testing::set_version_check_limit(5s);
    hardware::testing::set_startup_timing(5s, 50ms);
    hardware::testing::reset_setup_lock();
    // No bundled Python beside the program.
    voice::testing::set_executable_dir(places / "empty");
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::current_path(saved_cwd_);
    hardware::testing::set_engine_search(std::nullopt, std::nullopt);
    hardware::testing::set_ollama_address("");
    hardware::testing::set_startup_timing(45s, 500ms);
    hardware::testing::reset_setup_lock();
    voice::testing::reset_python_for_tts();
    voice::testing::set_executable_dir(std::nullopt);
  }
  std::string saved_path_;
  fs::path saved_cwd_;
};

TEST_F(ProgramLookups, AProgramAnotherUserCouldHavePutThereNeverRunsAndTheUsersOwnDoes) {
  const fs::path empty = places / "empty", work = places / "work", share = places / "share";
  owned_folder(empty, kRoot, 0755);
  owned_folder(work, kRoot, 0755);
  // A shared folder, as /tmp is, where the other user left programs of the
  // same names, also in a folder of theirs below it.
  stand_ins(share, kRoot, 01777, kUser);
  stand_ins(share / "stand-ins", kUser, 0755, kUser);
  stand_ins(places / "theirs", kUser, 0755, kRoot);
  stand_ins(places / "sticky", kRoot, 01777, kRoot);
  owned_folder(places / "open", kRoot, 0777);
  stand_ins(places / "open" / "bin", kRoot, 0755, kRoot);
  stand_ins(places / "mine", kRoot, 0755, kUser);

  struct Row {
    const char* name;
    std::string path;
    fs::path working_folder;
    std::string why;  // in the reason given for each program passed over
    bool found = false;
  };
  const std::vector<Row> rows = {
      {"an empty entry", empty.string() + "::" + empty.string(), share, "the PATH entry \"\": it names the working folder"},
      {"a trailing \":\"", empty.string() + ":", share, "the PATH entry \"\": it names the working folder"},
      {"\".\"", ".", share, "the PATH entry \".\": it names the working folder"},
      {"a relative entry", "stand-ins", share, "the PATH entry \"stand-ins\": it names the working folder"},
      {"another user's folder", (places / "theirs").string(), work,
       (places / "theirs").string() + " belongs to another user (nobody)"},
      {"a 1777 folder", (places / "sticky").string(), work,
       (places / "sticky").string() + " is a folder everyone may write"},
      {"a folder below one others may write", (places / "open" / "bin").string(), work,
       (places / "open").string() + " may be written by others"},
      {"another user's program in a folder of the user's", (places / "mine").string(), work,
       "it belongs to another user (nobody)"},
      {"the user's own ~/.local/bin", (home / ".local" / "bin").string(), share, "", true},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove(calls, ec);
    fs::remove_all(home / ".korv", ec);
    // The engine looks in ~/.local/bin whatever PATH says: only the
    // control row has one.
    fs::remove_all(home / ".local", ec);
    if (row.found) stand_ins(home / ".local" / "bin", kRoot, 0755, kRoot);
    voice::testing::reset_python_for_tts();
    ASSERT_EQ(::setenv("PATH", row.path.c_str(), 1), 0);
    fs::current_path(row.working_folder);

    ::testing::internal::CaptureStderr();
    const auto installed = hardware::is_ollama_installed();
    const std::string engine_log = ::testing::internal::GetCapturedStderr();
    const auto started = hardware::ensure_ollama_running_sync();
    const auto changelog = node::git_get_changelog(work.string());
    const auto opened = opener::DesktopOpener().open("https://example.invalid/");
    const auto handed = opener::DesktopOpener().start("https://example.invalid/");
    const auto preview = voice::preview_voice("en-US-JennyNeural", "hello");

    if (row.found) {
      // The stand-in runs and says nothing: no repository.
      EXPECT_EQ(shown(changelog), "error Selected folder is not a valid Git repository");
      EXPECT_EQ(installed, Result<bool>(true));
      EXPECT_TRUE(!started && started.error().starts_with("[memory:service:process_exited]")) << shown(started);
      EXPECT_EQ(shown(opened), "ok");
      EXPECT_EQ(shown(handed), "ok");
      EXPECT_EQ(shown(preview), "error TTS generation failed");
      for (const char* run : {"ollama --version\n", "ollama serve\n", "rev-parse --is-inside-work-tree\n",
                              "python3 -m edge_tts --voice en-US-JennyNeural"}) {
        EXPECT_TRUE(wait_until([&] { return read_file(calls).find(run) != std::string::npos; }))
            << run << " did not run:\n" << read_file(calls);
      }
      EXPECT_TRUE(wait_until([&] {
        const std::string text = read_file(calls);
        const auto first = text.find("xdg-open https://example.invalid/\n");
        return first != std::string::npos && text.find("xdg-open https://example.invalid/\n", first + 1) != std::string::npos;
      })) << read_file(calls);
      continue;
    }
    EXPECT_EQ(installed, Result<bool>(false));
    EXPECT_TRUE(shown(changelog).starts_with("error Git could not be run: No such file or directory (git: passed over "))
        << shown(changelog);
    EXPECT_NE(shown(changelog).find(row.why), std::string::npos) << shown(changelog);
    EXPECT_NE(engine_log.find("[Memory] Ollama passed over: "), std::string::npos) << engine_log;
    EXPECT_NE(engine_log.find(row.why), std::string::npos) << engine_log;
    EXPECT_EQ(shown(started),
              "error [memory:service:not_installed] No working Ollama installation was found. Retry memory setup to "
              "install it.");
    EXPECT_TRUE(shown(opened).starts_with("error no desktop opener found (tried xdg-open, gio open, gnome-open, "
                                          "kde-open5, kde-open, exo-open, wslview; xdg-open: passed over "))
        << shown(opened);
    EXPECT_NE(shown(opened).find(row.why), std::string::npos) << shown(opened);
    EXPECT_TRUE(shown(handed).starts_with("error No such file or directory (tried xdg-open, gio open, gnome-open, "
                                          "kde-open5, kde-open, exo-open, wslview; xdg-open: passed over "))
        << shown(handed);
    EXPECT_NE(shown(handed).find(row.why), std::string::npos) << shown(handed);
    EXPECT_TRUE(shown(preview).starts_with("error Failed to run edge-tts (python3): No such file or directory (python3: "
                                           "passed over "))
        << shown(preview);
    EXPECT_NE(shown(preview).find(row.why), std::string::npos) << shown(preview);
    EXPECT_EQ(read_file(calls), "") << "a program another user could have put there ran";
  }
}

// A PATH that is unset or empty names no folder at all (an empty entry is
// the working folder, never searched): the system's own folders are searched.
TEST(ProgramSearchPath, AnUnsetOrEmptyPathSearchesTheSystemFolders) {
  ScopedEnv path("PATH", std::nullopt);
  for (const bool set_empty : {false, true}) {
    SCOPED_TRACE(set_empty ? "PATH empty" : "PATH unset");
    if (set_empty) path.set("");
    EXPECT_EQ(programs::process_search_path(), "/bin:/usr/bin");
    EXPECT_TRUE(programs::find_on_path("env", programs::process_search_path()).found) << "no /usr/bin/env found";
  }
  path.set("/nowhere");
  EXPECT_FALSE(programs::find_on_path("env", programs::process_search_path()).found)
      << "a PATH that is set is the only one searched";
}

}  // namespace
}  // namespace korv::test
