// The real program's start over what killed saves left: a write in place cut
// short before its truncate, and a replacement killed at its rename, beside
// the user's own files of a temporary's form.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>

#include "data/data_folder.hpp"
#include "files/file_ops.hpp"
#include "support/child_run.hpp"
#include "support/e2e_test.hpp"
#include "support/temp_dir.hpp"
#include "support/skipped_row.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;

TEST(KilledSavesE2e, TheProgramsStartFinishesAndRemovesOnlyWhatTheSavesMade) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
  test::TempDir home("korv-killed-home"), work("korv-killed-work");
  fs::create_directories(home / ".korv");
  const std::string old(62'000, 'o'), fresh = std::string(4'200, 'n') + "\n";
  test::write_file(work / "linked.txt", old);
  fs::create_hard_link(work / "linked.txt", work / "other-name.txt");
  test::write_file(work / "plain.txt", "old plain");
  for (const char* own : {".plain.txt.backup", ".linked.txt.Ab12Cd"}) test::write_file(work / own, "the user's");
  const auto names = test::entry_names(work.path());
  {
    data::ScopedHomeFolder scope(home.path());
    const std::string in_place = test::in_child([&]() -> std::string {
      if (!test::die_at_syscall(__NR_ftruncate)) return "no filter";
      (void)file_browser::fs_write_text_file((work / "linked.txt").string(), fresh);
      return "not killed";
    });
    ASSERT_NE(in_place.find("ended abnormally"), std::string::npos) << in_place;
    const std::string replaced = test::in_child([&]() -> std::string {
      if (!test::die_at_rename()) return "no filter";
      (void)file_browser::fs_write_text_file((work / "plain.txt").string(), "new plain");
      return "not killed";
    });
    ASSERT_NE(replaced.find("ended abnormally"), std::string::npos) << replaced;
  }
  ASSERT_EQ(test::entry_names(work.path()).size(), names.size() + 2) << "the kills left no temporaries";
  ASSERT_FALSE(test::read_file(work / "linked.txt") == fresh);

  test::E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  EXPECT_TRUE(test::read_file(work / "linked.txt") == fresh) << "the write in place was not finished";
  EXPECT_TRUE(test::read_file(work / "other-name.txt") == fresh);
  EXPECT_EQ(test::read_file(work / "plain.txt"), "old plain");
  EXPECT_EQ(test::entry_names(work.path()), names);
  for (const char* own : {".plain.txt.backup", ".linked.txt.Ab12Cd"}) EXPECT_EQ(test::read_file(work / own), "the user's");
  EXPECT_EQ(test::entry_names(home / ".korv/pending-saves"), std::set<std::string>{});
}

// The data folder's own files written in place by the file browser (the
// profile has a second link, a skill's SKILL.md an attribute of the user's),
// killed at the truncate: the save's copy beside the file has the form of the
// atomic writer's temporaries there, and the real program's start finishes
// the write from it before any sweep of such names runs.
TEST(KilledSavesE2e, ADataFolderFileWrittenInPlaceIsNewAfterTheNextStart) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
  const std::string old(62'000, 'o'), fresh = std::string(4'200, 'n') + "\n";
  struct Case {
    std::string name;
    fs::path file;  // below the data folder
    // Ties the file so that it is written in place: "" or why not here.
    std::function<std::string(const fs::path& file)> tie;
  };
  const Case cases[] = {
      {"the profile with a second link", "user-profile.md",
       [](const fs::path& f) {
         fs::create_hard_link(f, f.parent_path().parent_path() / "profile-link.md");
         return std::string();
       }},
      {"a skill with an attribute", "skills/my-skill/SKILL.md",
       [](const fs::path& f) {
         constexpr std::string_view url = "https://example.org/my-skill";
         if (::setxattr(f.c_str(), "user.xdg.origin.url", url.data(), url.size(), 0) != 0)
           return std::string("no user attributes here: ") + std::strerror(errno);
         return std::string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home("korv-killed-home");
    const fs::path file = home / ".korv" / c.file;
    fs::create_directories(file.parent_path());
    fs::create_directories(home / ".korv/pending-saves");  // the save's record goes there
    test::write_file(file, old);
    if (auto why = c.tie(file); !why.empty()) {
      test::skipped_row(c.name, why);
      continue;
    }
    const auto names = test::entry_names(file.parent_path());
    {
      data::ScopedHomeFolder scope(home.path());
      const std::string report = test::in_child([&]() -> std::string {
        if (!test::die_at_syscall(__NR_ftruncate)) return "no filter";
        (void)file_browser::fs_write_text_file(file.string(), fresh);
        return "not killed";
      });
      ASSERT_NE(report.find("ended abnormally"), std::string::npos) << report;
    }
    auto after_kill = test::entry_names(file.parent_path());
    after_kill.erase("locks");  // the program's own, where the save took its lock
    ASSERT_EQ(after_kill.size(), names.size() + 1) << "no copy beside the file";
    ASSERT_TRUE(test::read_file(file) == fresh + old.substr(fresh.size())) << "not killed before the truncate";

    test::E2eApp app({.home = home.path()});
    ASSERT_TRUE(app.started()) << app.started().error();
    EXPECT_TRUE(test::read_file(file) == fresh) << "the file holds " << test::read_file(file).size() << " bytes";
    auto now = test::entry_names(file.parent_path());
    now.erase("logs");  // the program's own, made at its start
    now.erase("locks");
    EXPECT_EQ(now, names);
    EXPECT_EQ(test::entry_names(home / ".korv/pending-saves"), std::set<std::string>{});
  }
}

// The program's start makes the folders a save needs in the data folder
// (the lock files' and the records'), each the user's alone, so that a full
// disk later still takes a save's lock and record.
TEST(KilledSavesE2e, TheStartMakesTheFoldersASaveNeeds) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
  test::TempDir home("korv-killed-home");
  test::write_file(home / ".korv/config.json", "{}");
  test::E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  for (const char* folder : {"locks", "pending-saves"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((home / ".korv" / folder).c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

}  // namespace
}  // namespace korv
