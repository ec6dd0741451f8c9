/*
 * Tests on real temporary folders when start-up renames `.quib` to `.korv` in a home directory.
 * move_in() runs the move with both output streams captured, so the tests compare the messages as
 * well as what is left on disk.
 */
#include <gtest/gtest.h>

#include "startup/legacy_data_folder.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;

struct Moved {
  std::string out, err;
};

// gtest allows one capture per stream at a time and fetching the text ends it, so both are fetched
// before the next call.
Moved move_in(const fs::path& home) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  startup::move_legacy_data_folder(home);
  Moved m;
  m.out = testing::internal::GetCapturedStdout();
  m.err = testing::internal::GetCapturedStderr();
  return m;
}

TEST(LegacyDataFolder, OnlyTheOldFolderMovesOver) {
  test::TempDir home;
  test::write_file(home / ".quib" / "config.json", "{\"old\":true}");
  auto m = move_in(home.path());
  EXPECT_EQ(m.out, "[migrate] Moved ~/.quib -> ~/.korv\n");
  EXPECT_EQ(m.err, "");
  EXPECT_FALSE(fs::exists(home / ".quib"));
  EXPECT_EQ(test::read_file(home / ".korv" / "config.json"), "{\"old\":true}");
}

TEST(LegacyDataFolder, NothingHappensOtherwise) {
  test::TempDir home;
  test::write_file(home / ".quib" / "a", "old");
  // The two files differ in content, so a merge or an overwrite in either direction would show.
  test::write_file(home / ".korv" / "a", "new");
  auto m = move_in(home.path());
  EXPECT_EQ(m.out + m.err, "");
  EXPECT_EQ(test::read_file(home / ".quib" / "a"), "old");
  EXPECT_EQ(test::read_file(home / ".korv" / "a"), "new");

  test::TempDir empty;
  EXPECT_EQ(move_in(empty.path()).out, "");
  EXPECT_FALSE(fs::exists(empty / ".korv"));

  // A link to nothing is no old folder.
  test::TempDir dangling;
  fs::create_symlink(dangling / "gone", dangling / ".quib");
  EXPECT_EQ(move_in(dangling.path()).out, "");
  EXPECT_FALSE(fs::exists(dangling / ".korv"));

  testing::internal::CaptureStdout();
  // Without a home directory there is nothing to look in, and the call returns without a message.
  startup::move_legacy_data_folder(std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LegacyDataFolder, FailedRenameIsReportedAndStartGoesOn) {
  // `.korv` as a link to nothing counts as absent, but a folder cannot be
  // renamed over it.
  test::TempDir home;
  test::write_file(home / ".quib" / "a", "old");
  // rename() acts on the link itself, not on its target, so a folder meets something that is no
  // folder and the system answers ENOTDIR.
  fs::create_symlink(home / "nowhere", home / ".korv");
  auto m = move_in(home.path());
  EXPECT_EQ(m.out, "");
  EXPECT_EQ(m.err, "[migrate] Failed to rename .quib -> .korv: Not a directory\n");
  EXPECT_EQ(test::read_file(home / ".quib" / "a"), "old");
}

}  // namespace
}  // namespace korv
