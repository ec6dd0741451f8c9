/*
 * Drives the backup, restore and reset commands through the test IPC and checks what they leave on
 * disk in the test's data folder. A backup lives in dev-backup inside that same folder: the data
 * goes under home and, when APPDATA names a root, that root's .korv goes under appdata. Reset
 * empties both places but keeps dev-backup, and restore then fills them again from it. Backup,
 * restore and info need KORV_DEV set first, while reset works without it.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include "node_test_support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korv::node {
namespace {
namespace fs = std::filesystem;

// KORV_DEV and APPDATA for one test; the commands read them at every call.
using test::ScopedEnv;

class DevBackup : public test::NodeTest {
 protected:
  test::Ipc ipc;
  // Folds success and failure into one string, so a single comparison covers both. A command with
  // no value to return answers "null", and a failure is its error text behind "ERR:".
  std::string call(const std::string& command) {
    auto r = ipc.call(command);
    return r ? *r : "ERR:" + r.error();
  }
  void put(const std::string& rel, const std::string& content) { test::write_file(data_dir() / rel, content); }
  std::string get(const std::string& rel) { return test::read_file(data_dir() / rel); }
  bool has(const std::string& rel) { return fs::exists(data_dir() / rel); }
  // Names directly inside the data folder.
  std::set<std::string> top() {
    // A set makes the comparison independent of the order in which the directory is walked.
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(data_dir())) names.insert(e.path().filename().string());
    return names;
  }
};

TEST_F(DevBackup, DeveloperModeIsExactlyOne) {
  put("config.json", "{}");
  // Each near miss rules out a looser check: "1 " and " 1" would pass if the value were trimmed,
  // "11" if only its start were compared, "true" and "yes" if words counted.
  const std::vector<std::optional<std::string>> off = {std::nullopt, "", "true", "yes", "0", "1 ", " 1", "11"};
  for (const auto& value : off) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv dev("KORV_DEV", value);
    // The two yes-or-no queries answer false when the mode is off; the three commands below answer
    // an error instead.
    EXPECT_EQ(call("is_dev_mode"), "false");
    EXPECT_EQ(call("dev_has_backup"), "false");
    for (auto command : {"dev_backup_config", "dev_restore_config", "dev_backup_info"})
      EXPECT_EQ(call(command), "ERR:Dev mode not enabled") << command;
  }
  // A refused backup must not even create its folder.
  EXPECT_FALSE(has("dev-backup"));
  ScopedEnv dev("KORV_DEV", "1");
  EXPECT_EQ(call("is_dev_mode"), "true");
}

TEST_F(DevBackup, BackupResetRestoreRoundTrip) {
  ScopedEnv dev("KORV_DEV", "1");
  // With APPDATA unset no second data folder takes part, which is why dev-backup/appdata is
  // expected to be absent below.
  ScopedEnv appdata("APPDATA", std::nullopt);
  put("config.json", R"({"v":1})");
  put("businesses/b1/profile.md", "profile");
  // Names ending in .tmp or .lock are left out of a backup at any depth tested here, so
  // sub/deep.lock is skipped like config.lock.
  put("state.tmp", "temporary");
  put("config.lock", "lock");
  put("sub/deep.lock", "lock");
  EXPECT_EQ(call("dev_backup_info"), R"({"exists":false})");
  ASSERT_EQ(call("dev_backup_config"), "null");
  EXPECT_EQ(call("dev_has_backup"), "true");
  EXPECT_EQ(test::read_file(data_dir() / "dev-backup/home/businesses/b1/profile.md"), "profile");
  // The backup folder lies inside the folder being copied, so home must not contain a dev-backup
  // of its own.
  for (auto skipped : {"dev-backup/home/state.tmp", "dev-backup/home/config.lock", "dev-backup/home/sub/deep.lock",
                       "dev-backup/home/dev-backup", "dev-backup/appdata"})
    EXPECT_FALSE(has(skipped)) << skipped;
  auto info = Json::parse(call("dev_backup_info"));
  EXPECT_EQ(info.begin().key(), "exists");
  EXPECT_EQ(info["exists"], true);
  // The time is compared with the clock at this moment, so a minute of slack absorbs a slow run.
  EXPECT_NEAR(info["modifiedUnix"].get<double>(), static_cast<double>(std::time(nullptr)), 60);

  // The reset works without developer mode and keeps the backup.
  {
    ScopedEnv off("KORV_DEV", std::nullopt);
    EXPECT_EQ(call("reset_app_data"), "null");
  }
  EXPECT_EQ(top(), std::set<std::string>{"dev-backup"});

  // Made after the backup and the reset, so its absence later can only come from the restore
  // emptying the folder.
  put("created-later.txt", "new");
  ASSERT_EQ(call("dev_restore_config"), "null");
  EXPECT_EQ(get("config.json"), R"({"v":1})");
  EXPECT_EQ(get("businesses/b1/profile.md"), "profile");
  // The data folder was emptied first: later files and skipped names are gone.
  for (auto gone : {"created-later.txt", "state.tmp", "config.lock"}) EXPECT_FALSE(has(gone)) << gone;
  EXPECT_EQ(call("dev_restore_config"), "null");  // the backup stays and restores again
}

TEST_F(DevBackup, ASecondBackupReplacesTheFirstOnlyOnceItIsComplete) {
  ScopedEnv dev("KORV_DEV", "1");
  put("config.json", "first");
  put("only-first.txt", "1");
  ASSERT_EQ(call("dev_backup_config"), "null");

  // A backup that merely copied over the previous one would keep this file, so removing it tells
  // replacing from merging.
  fs::remove(data_dir() / "only-first.txt");
  put("config.json", "second");
  ASSERT_EQ(call("dev_backup_config"), "null");
  EXPECT_EQ(get("dev-backup/home/config.json"), "second");
  EXPECT_FALSE(has("dev-backup/home/only-first.txt"));

  // A copy that fails halfway leaves the previous backup as it was.
  fs::create_symlink(data_dir() / "nowhere", data_dir() / "broken-link");
  // Were the failed backup to touch the previous one, "third" or a missing file would show up
  // where "second" is expected.
  put("config.json", "third");
  auto failed = call("dev_backup_config");
  // Only the beginning is compared, because what follows "copy " is the detail of the failed copy.
  EXPECT_TRUE(failed.starts_with("ERR:Failed to backup home .korv: copy ")) << failed;
  EXPECT_EQ(get("dev-backup/home/config.json"), "second");
  EXPECT_EQ(top(), (std::set<std::string>{"broken-link", "config.json", "dev-backup"}));  // no staging left behind
}

TEST_F(DevBackup, SecondDataFolderFollowsAppdata) {
  ScopedEnv dev("KORV_DEV", "1");
  test::TempDir appdata_root("korv-appdata");
  ScopedEnv appdata("APPDATA", appdata_root.path().string());
  // The second data folder is .korv below the APPDATA root, not the root itself.
  const fs::path second = appdata_root / ".korv";
  test::write_file(second / "cache.json", "cache");
  put("config.json", "{}");
  ASSERT_EQ(call("dev_backup_config"), "null");
  EXPECT_EQ(test::read_file(data_dir() / "dev-backup/appdata/cache.json"), "cache");

  // Added after the backup, so neither the reset nor the restore may leave it behind.
  test::write_file(second / "later.json", "later");
  EXPECT_EQ(call("reset_app_data"), "null");
  EXPECT_TRUE(fs::is_empty(second));
  ASSERT_EQ(call("dev_restore_config"), "null");
  EXPECT_EQ(test::read_file(second / "cache.json"), "cache");
  EXPECT_FALSE(fs::exists(second / "later.json"));

  // A relative APPDATA never names a folder under the working folder.
  ScopedEnv relative("APPDATA", "");
  test::write_file(fs::current_path() / ".korv" / "keep.txt", "keep");
  EXPECT_EQ(call("reset_app_data"), "null");
  EXPECT_TRUE(fs::exists(fs::current_path() / ".korv" / "keep.txt"));
  fs::remove_all(fs::current_path() / ".korv");
}

// In the legacy layout the copied files lie directly in dev-backup, with no home folder between.
// Such a backup counts as present only if it holds config.json.
TEST_F(DevBackup, LegacyLayoutIsStillRecognisedAndRestoredOverTheData) {
  ScopedEnv dev("KORV_DEV", "1");
  put("dev-backup/notes.txt", "legacy notes");
  EXPECT_EQ(call("dev_has_backup"), "false");  // neither home nor config.json
  EXPECT_EQ(call("dev_backup_info"), R"({"exists":false})");
  put("notes.txt", "current");
  put("kept.txt", "kept");
  // Restore asks less than dev_has_backup does: the dev-backup folder is enough, so notes.txt
  // comes back although the query has just answered false.
  ASSERT_EQ(call("dev_restore_config"), "null");
  EXPECT_EQ(get("notes.txt"), "legacy notes");
  EXPECT_EQ(get("kept.txt"), "kept");  // a legacy restore only overwrites

  put("dev-backup/config.json", "{}");
  // A fixed time on config.json shows that a legacy backup takes its modifiedUnix from that file,
  // and it allows the whole answer to be compared as text.
  utimbuf times{1'600'000'000, 1'600'000'000};
  ASSERT_EQ(::utime((data_dir() / "dev-backup/config.json").c_str(), &times), 0);
  EXPECT_EQ(call("dev_has_backup"), "true");
  EXPECT_EQ(call("dev_backup_info"), R"({"exists":true,"modifiedUnix":1600000000})");

  fs::remove_all(data_dir() / "dev-backup");
  EXPECT_EQ(call("dev_restore_config"), "ERR:No dev backup found");
}

}  // namespace
}  // namespace korv::node
