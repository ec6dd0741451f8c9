// The start-up sweep of temporaries that crashed or killed writers left.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "app/stale_temporaries.hpp"
#include "backup/backup.hpp"
#include "data/avatars.hpp"
#include "data/data_folder.hpp"
#include "data/write_temporaries.hpp"
#include "files/file_ops.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(StaleTemporaries, OnlyOurOwnLeftoversOfGoneWritersAreRemoved) {
  TempDir data("korv-stale-data"), temp("korv-stale-tmp");
  const std::string gone = std::to_string(ended_process());
  const std::string alive = std::to_string(::getppid());
  struct Case {
    fs::path path;
    bool removed;
  };
  const std::vector<Case> cases = {
      {data / ".config.json.Ab3xY9", true},
      {data / ".config.json.bak2.000000", true},
      {data / ".businesses.json.zzzzzz", true},
      {data / "skills/my-skill/.SKILL.md.abc123", true},
      {data / ".wallets.json.Q1w2E3", true},
      {data / ".trading-limits.json.a1b2c3", true},
      {data / "plugins/.registry.json.XyZ123", true},
      {data / "skills/my-plugin/..korv-plugin.json.m4rk3r", true},
      {data / ".registry.json.XyZ123", false},  // not in the folder its file lives in
      {data / ".wallets.json.lock", false},     // an update lock, not a temporary
      {data / ".config.json.abc", false},       // not the writer's form
      {data / ".notes.md.abcdef", false},       // not one of our files
      {data / "config.json.tmp", false},
      {data / "sub/.config.json.Ab3xY9", false},  // not a folder we write
      {temp / ("korv-oauth-" + gone + "-1700000000000-0.json"), true},
      {temp / ("korv-oauth-" + alive + "-1700000000000-0.json"), false},
      {temp / ("kvmsg_1700000000000_" + gone + "_abcdefghijkl.txt"), true},
      {temp / ("kvmsg_1700000000000_" + alive + "_abcdefghijkl.txt"), false},
      {temp / "kvmsg_1700000000000_abcdefghijkl.txt", false},  // no process id to tell by
      {temp / "korv-oauth-x-1-2.json", false},
      {temp / "other-program.json", false},
  };
  for (const auto& c : cases) write_file(c.path, "x");
  // A writer at work holds its temporary; a link is never followed or removed.
  const fs::path held = data / ".config.json.held00";
  write_file(held, "x");
  int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const fs::path link = temp / ("korv-oauth-" + gone + "-1-1.json");
  fs::create_symlink(data / "config.json.tmp", link);

  app::remove_stale_temporaries(data.path(), temp.path());
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.path), c.removed) << c.path;
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  ::close(fd);
  app::remove_stale_temporaries(data.path(), temp.path());
  EXPECT_FALSE(fs::exists(held)) << "its writer let go";
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// Saves killed at their rename, each in a child of its own: a temporary
// beside the user's file, a complete hidden archive (every secret of the data
// folder) beside the chosen one, a temporary among the avatars. The next
// start removes them all and leaves the earlier files as they were.
TEST(StaleTemporaries, TheNextStartRemovesWhatKilledSavesLeft) {
  TempDir home("korv-stale-home"), user("korv-stale-user"), temp("korv-stale-tmp");
  const fs::path data = home / ".korv";
  write_file(data / "config.json", R"({"secret":"s"})");
  write_file(user / "notes.txt", "old");
  write_file(user / "backup.zip", "earlier archive");
  data::ScopedHomeFolder scope(home.path());
  struct Save {
    std::string name;
    std::function<void()> run;
    fs::path folder;
  };
  const Save saves[] = {
      {"text save", [&] { (void)file_browser::fs_write_text_file((user / "notes.txt").string(), "new"); }, user.path()},
      {"binary save",
       [&] { (void)file_browser::fs_write_binary_file((user / "notes.txt").string(), Bytes{{1, 2, 3}}); },
       user.path()},
      {"backup", [&] { (void)backup::create_archive(data, user / "backup.zip", std::chrono::system_clock::now()); },
       user.path()},
      {"avatar", [&] { (void)data::save_avatar_file("face.png", "data:image/png;base64,QUJD"); }, data / "avatars"},
  };
  std::map<fs::path, std::set<std::string>> before;
  for (const auto& save : saves) before.emplace(save.folder, names_in(save.folder));
  for (const auto& save : saves) {
    SCOPED_TRACE(save.name);
    const auto earlier = names_in(save.folder);
    const std::string report = in_child([&]() -> std::string {
      if (!die_at_rename()) return "no filter";
      save.run();
      return "not killed";
    });
    ASSERT_NE(report.find("ended abnormally"), std::string::npos) << report;
    ASSERT_GT(names_in(save.folder).size(), earlier.size()) << "the kill left nothing to find";
  }
  app::remove_stale_temporaries(data, temp.path());
  for (const auto& [folder, names] : before) EXPECT_EQ(names_in(folder), names) << folder;
  EXPECT_EQ(read_file(user / "notes.txt"), "old");
  EXPECT_EQ(read_file(user / "backup.zip"), "earlier archive");
  EXPECT_EQ(names_in(data / "pending-saves"), std::set<std::string>{});
}

// Only what a dead save's own record names goes, and only our temporaries of
// it: a save at work in another copy keeps its record and temporary, and a
// name of the temporary's form that no record names is nobody's to remove.
TEST(StaleTemporaries, APendingSaveOfAnotherCopyAndUnrecordedFilesStay) {
  TempDir data("korv-stale-data"), user("korv-stale-user"), temp("korv-stale-tmp");
  const fs::path dead = user / "dead.txt", live = user / "live.txt";
  ASSERT_EQ(in_child([&]() -> std::string {
              static auto* left = new data::PendingSave(data.path(), dead);  // dies holding it
              return left->recorded() ? "" : "not recorded";
            }),
            "");
  data::PendingSave at_work(data.path(), live);
  ASSERT_TRUE(at_work.recorded());
  struct Case {
    fs::path path;
    bool removed;
  };
  const Case cases[] = {
      {user / ".dead.txt.a1B2c3", true},
      {user / ".dead.txt.a1B2c3.x9Y8z7", true},  // the archive library's temporary of ours
      {user / ".dead.txt.abc", false},           // not the form
      {user / "dead.txt", false},
      {user / ".live.txt.a1B2c3", false},   // its save is at work
      {user / ".other.txt.a1B2c3", false},  // no record names it
  };
  for (const auto& c : cases) write_file(c.path, "x");
  fs::create_symlink(user / "dead.txt", user / ".dead.txt.link00");

  app::remove_stale_temporaries(data.path(), temp.path());
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.path), c.removed) << c.path;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(user / ".dead.txt.link00")));
  EXPECT_EQ(names_in(data / "pending-saves").size(), 1u) << "the live record stays, the dead one goes";
}

}  // namespace
}  // namespace korv::test
