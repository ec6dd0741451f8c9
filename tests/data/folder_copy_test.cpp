// Recursive copies and the data-folder reset removals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "data/folder_copy.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;
using data::copy_dir_recursive;
using data::copy_dir_recursive_dev_backup;

class FolderCopy : public ::testing::Test {
 protected:
  TempDir tmp{"korv-copy"};
  fs::path src() const { return tmp / "src"; }
  fs::path dst() const { return tmp / "dst"; }
};

TEST_F(FolderCopy, CopiesEverythingBelowWithPermissionBits) {
  write_file(src() / "a.txt", "A");
  write_file(src() / "deep/er/b.txt", "B");
  ::chmod((src() / "a.txt").c_str(), 0751);
  write_file(dst() / "a.txt", "old");
  write_file(dst() / "only-here.txt", "stays");
  ASSERT_TRUE(copy_dir_recursive(src(), dst()));
  EXPECT_EQ(read_file(dst() / "a.txt"), "A");
  EXPECT_EQ(read_file(dst() / "deep/er/b.txt"), "B");
  EXPECT_EQ(read_file(dst() / "only-here.txt"), "stays");
  struct stat st {};
  ::stat((dst() / "a.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
}

TEST_F(FolderCopy, AMissingSourceLeavesAnEmptyTarget) {
  auto copied = copy_dir_recursive(src(), dst());
  EXPECT_EQ(copied, Status(fail(fmt::format("readdir {}: No such file or directory", src().string()))));
  EXPECT_TRUE(fs::is_directory(dst()));
  EXPECT_TRUE(fs::is_empty(dst()));
}

TEST_F(FolderCopy, LinksAreFollowedButNeverIntoALoop) {
  write_file(tmp / "outside/file.txt", "linked file");
  write_file(tmp / "outside/sub/x.txt", "linked folder");
  write_file(src() / "inner/y.txt", "y");
  fs::create_symlink(tmp / "outside/file.txt", src() / "file-link");
  fs::create_symlink(tmp / "outside/sub", src() / "folder-link");
  fs::create_symlink("..", src() / "inner/up");  // back to src: a loop
  fs::create_symlink(src(), src() / "inner/self");
  ASSERT_TRUE(copy_dir_recursive(src(), dst()));
  EXPECT_EQ(read_file(dst() / "file-link"), "linked file");
  EXPECT_FALSE(fs::is_symlink(dst() / "file-link"));
  EXPECT_EQ(read_file(dst() / "folder-link/x.txt"), "linked folder");
  EXPECT_EQ(read_file(dst() / "inner/y.txt"), "y");
  EXPECT_TRUE(fs::is_symlink(dst() / "inner/up"));
  EXPECT_TRUE(fs::is_symlink(dst() / "inner/self"));
}

TEST_F(FolderCopy, ACopyIntoItsOwnSourceEnds) {
  write_file(src() / "a.txt", "A");
  ASSERT_TRUE(copy_dir_recursive(src(), src() / "copy"));
  EXPECT_EQ(read_file(src() / "copy/a.txt"), "A");
  EXPECT_FALSE(fs::exists(src() / "copy/copy"));
}

TEST_F(FolderCopy, ALinkThatPointsNowhereFailsTheCopy) {
  fs::create_directories(src());
  fs::create_symlink(tmp / "nothing", src() / "dangling");
  auto copied = copy_dir_recursive(src(), dst());
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().starts_with(fmt::format("copy {} → {}: ", (src() / "dangling").string(),
                                                     (dst() / "dangling").string())))
      << copied.error();
}

TEST_F(FolderCopy, TheDevBackupCopySkipsItsOwnFolderTemporaryAndLockFiles) {
  for (auto name : {"config.json", "tmp", "lock", "a.tmpx", "dev-backup/old.txt", "sub/dev-backup/x", "sub/keep.md",
                    "x.tmp", ".tmp", ".lock", "sub/y.lock", "z.lock/inner.txt", ".config.json.Ab3x9Z",
                    "skills/s/.SKILL.md.q1w2e3", ".notes.md.abcdef"}) {
    write_file(src() / name, name);
  }
  ASSERT_TRUE(copy_dir_recursive_dev_backup(src(), src() / "dev-backup" / "home"));
  for (auto kept : {"config.json", "tmp", "lock", "a.tmpx", "sub/keep.md", ".notes.md.abcdef"}) {
    EXPECT_EQ(read_file(src() / "dev-backup/home" / kept), kept) << kept;
  }
  for (auto skipped : {"dev-backup", "sub/dev-backup", "x.tmp", ".tmp", ".lock", "sub/y.lock", "z.lock",
                       ".config.json.Ab3x9Z", "skills/s/.SKILL.md.q1w2e3"}) {
    EXPECT_FALSE(fs::exists(src() / "dev-backup/home" / skipped)) << skipped;
  }
}

TEST_F(FolderCopy, EmptyingKeepsOnlyTheTopDevBackupAndNeverFollowsLinks) {
  write_file(src() / "dev-backup/home/config.json", "backup");
  write_file(src() / "config.json", "c");
  write_file(src() / "sub/dev-backup/x", "nested");
  write_file(tmp / "elsewhere/precious.txt", "keep me");
  fs::create_symlink(tmp / "elsewhere", src() / "link-to-folder");
  fs::create_symlink(tmp / "elsewhere/precious.txt", src() / "sub/link-to-file");
  data::remove_dir_contents_except_dev_backup(src());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(src())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"dev-backup"});
  EXPECT_EQ(read_file(src() / "dev-backup/home/config.json"), "backup");
  EXPECT_EQ(read_file(tmp / "elsewhere/precious.txt"), "keep me");
  // A folder that does not exist is nothing to do.
  data::remove_dir_contents_except_dev_backup(tmp / "missing");
  data::best_effort_remove_dir(tmp / "missing");
}

TEST_F(FolderCopy, BestEffortRemovalTakesLinksAsLinks) {
  write_file(tmp / "elsewhere/precious.txt", "keep me");
  write_file(src() / "a/b/c.txt", "c");
  fs::create_symlink(tmp / "elsewhere", src() / "a/link");
  data::best_effort_remove_dir(src());
  EXPECT_FALSE(fs::exists(src()));
  EXPECT_EQ(read_file(tmp / "elsewhere/precious.txt"), "keep me");
  fs::create_symlink(tmp / "elsewhere", tmp / "top-link");
  data::best_effort_remove_dir(tmp / "top-link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "top-link")));
  EXPECT_EQ(read_file(tmp / "elsewhere/precious.txt"), "keep me");
}

}  // namespace
}  // namespace korv::test
