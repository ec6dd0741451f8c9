// Saves of an ordinary user where other users reach: sticky folders that
// everyone may write, their planted files and links, and read-only files.
// The user is played by "nobody" in a child; another user's items are made
// by root (the suite's user) for uid 1 before the child starts.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "data/data_folder.hpp"
#include "files/file_ops.hpp"
#include "support/child_run.hpp"
#include "support/other_users.hpp"
#include "support/mkdir_hold.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;


struct Saver {
  const char* name;
  std::function<Status(const fs::path&, const std::string&)> save;
};
const Saver kSavers[] = {
    {"text", [](const fs::path& p, const std::string& c) { return file_browser::fs_write_text_file(p.string(), c); }},
    {"binary",
     [](const fs::path& p, const std::string& c) {
       return file_browser::fs_write_binary_file(p.string(), Bytes{std::vector<std::uint8_t>(c.begin(), c.end())});
     }},
};

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class SharedFolderSaves : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "playing other users needs root";
    ::chmod(tmp.path().c_str(), 0755);
    fs::create_directories(home / ".korv");
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown((home / ".korv").c_str(), kUser, kUser), 0);
    home_folder.emplace(home);
  }

  // A fresh folder of `owner` with `mode`.
  void folder(const fs::path& path, uid_t owner, mode_t mode) {
    fs::remove_all(path);
    owned_folder(path, owner, mode);
  }
  void file(const fs::path& path, const std::string& content, uid_t owner, mode_t mode) {
    owned_file(path, content, owner, mode);
  }
  void link(const fs::path& path, const fs::path& to, uid_t owner) { owned_link(path, to, owner); }

  // The save's error text, "" when it succeeded.
  static std::string as_user(const std::function<Status()>& save) {
    return in_child([&]() -> std::string {
      if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0)
        return "cannot become the user";
      auto saved = save();
      return saved ? "" : saved.error();
    });
  }

  TempDir tmp{"korv-shared-saves"};
  const fs::path home = tmp / "home";
  std::optional<data::ScopedHomeFolder> home_folder;
};

// In a sticky folder everyone may write, another user's file at the name is
// not written (it would be in place, and that user would read the text),
// unless that user owns the folder; the user's own file is written, and so
// is any file of a folder that is not sticky.
TEST_F(SharedFolderSaves, AnotherUsersFileInAStickyFolderIsNotWritten) {
  struct Row {
    std::string name;
    uid_t folder_owner;
    mode_t folder_mode;
    uid_t file_owner;
    bool written;
  };
  const Row rows[] = {
      {"another user's file", kRoot, 01777, kOther, false},
      {"another user's file in the user's own sticky folder", kUser, 01777, kOther, false},
      {"a file of a uid without an account", kRoot, 01777, 4242, false},  // named by its number
      {"the user's own file", kRoot, 01777, kUser, true},
      {"the folder owner's file", kOther, 01777, kOther, true},
      {"another user's file in a folder that is not sticky", kRoot, 0777, kOther, true},
      // Sticky, but only its group (the user's) may write it: no shared folder.
      {"another user's file in a sticky folder only its group may write", kRoot, 01770, kOther, true},
  };
  const fs::path share = tmp / "share", notes = share / "notes.txt";
  for (const auto& row : rows) {
    for (const auto& saver : kSavers) {
      SCOPED_TRACE(row.name + ", " + saver.name);
      folder(share, row.folder_owner, row.folder_mode);
      if (row.folder_mode == 01770) {
        ASSERT_EQ(::chown(share.c_str(), static_cast<uid_t>(-1), kUser), 0);
      }
      file(notes, "planted", row.file_owner, 0666);
      const std::string answer = as_user([&] { return saver.save(notes, "the user's text"); });
      if (row.written) {
        EXPECT_EQ(answer, "");
        EXPECT_EQ(read_file(notes), "the user's text");
      } else {
        EXPECT_EQ(answer, "Cannot write file: " + notes.string() + " belongs to another user (" +
                              name_of(row.file_owner) + ") in a shared folder");
        EXPECT_EQ(read_file(notes), "planted");
        EXPECT_EQ(stat_of(notes).st_uid, row.file_owner);
      }
      EXPECT_EQ(entries_in(share), 1u);  // no temporary left beside it
    }
  }
}

// A file planted at a new name after the save found none is judged too:
// the save, held after its first look (at the mkdir of its record's
// folder), finds another user's file there and leaves it alone.
TEST_F(SharedFolderSaves, AFilePlantedWhileTheSaveStartsIsNotWritten) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the hold at mkdir is written for x86-64";
#else
  const fs::path share = tmp / "share", notes = share / "notes.txt";
  folder(share, kRoot, 01777);
  MkdirHold hold;
  std::string answer = "not run";
  std::jthread saver([&] {
    answer = as_user([&]() -> Status {
      if (!MkdirHold::arm()) return fail("cannot arm the hold: {}", std::strerror(errno));
      auto saved = file_browser::fs_write_text_file(notes.string(), "the user's text");
      hold.done();
      return saved;
    });
    hold.done();  // the child died before it said so
  });
  if (!hold.wait_held()) {
    saver.join();
    FAIL() << "the save made no folder: " << answer;
  }
  file(notes, "planted", kOther, 0666);
  hold.release();
  saver.join();
  EXPECT_EQ(answer, "Cannot write file: " + notes.string() + " belongs to another user (" + name_of(kOther) +
                        ") in a shared folder");
  EXPECT_EQ(read_file(notes), "planted");
  EXPECT_EQ(entries_in(share), 1u);
#endif
}

// A link at the saved name (or further down its chain) is followed only
// where the kernel would: the link is the user's, or its folder is not a
// sticky folder everyone may write, or the link's owner owns that folder.
TEST_F(SharedFolderSaves, AnotherUsersLinkInAStickyFolderIsNotFollowed) {
  struct Row {
    std::string name;
    uid_t folder_owner;
    mode_t folder_mode;
    uid_t link_owner;
    bool through_own_link;  // saved through a link of the user's to the shared one
    bool followed;
  };
  const Row rows[] = {
      {"another user's link", kRoot, 01777, kOther, false, false},
      {"another user's link reached through the user's own", kRoot, 01777, kOther, true, false},
      {"the user's own link", kRoot, 01777, kUser, false, true},
      {"the folder owner's link", kOther, 01777, kOther, false, true},
      {"another user's link in a folder that is not sticky", kRoot, 0777, kOther, false, true},
      {"another user's link in a sticky folder only its group may write", kRoot, 01770, kOther, false, true},
  };
  const fs::path share = tmp / "share", todo = share / "todo.txt";
  const fs::path victim = tmp / "victim", bashrc = victim / "bashrc", mine = tmp / "mine";
  for (const auto& row : rows) {
    for (const auto& saver : kSavers) {
      SCOPED_TRACE(row.name + ", " + saver.name);
      folder(victim, kUser, 0700);
      file(bashrc, "the user's settings", kUser, 0600);
      folder(share, row.folder_owner, row.folder_mode);
      if (row.folder_mode == 01770) {
        ASSERT_EQ(::chown(share.c_str(), static_cast<uid_t>(-1), kUser), 0);
      }
      link(todo, bashrc, row.link_owner);
      folder(mine, kUser, 0755);
      link(mine / "todo.txt", todo, kUser);
      const fs::path saved = row.through_own_link ? mine / "todo.txt" : todo;
      const std::string answer = as_user([&] { return saver.save(saved, "the user's text"); });
      if (row.followed) {
        EXPECT_EQ(answer, "");
        EXPECT_EQ(read_file(bashrc), "the user's text");
      } else {
        EXPECT_EQ(answer, "Cannot write file: " + todo.string() + " is a link of another user (" +
                              name_of(row.link_owner) + ") in a shared folder");
        EXPECT_EQ(read_file(bashrc), "the user's settings");
      }
      EXPECT_EQ(fs::read_symlink(todo), bashrc);
      EXPECT_EQ(entries_in(share), 1u);
      EXPECT_EQ(entries_in(victim), 1u);
    }
  }
}

// A file the user may not write is not replaced behind its mode: the save
// is refused as the system refuses an open for writing, and the file stays
// the same file. Root writes it, as the system lets root; a writable file
// and a new name save as ever.
TEST_F(SharedFolderSaves, AFileTheUserMayNotWriteIsNotReplaced) {
  struct Row {
    std::string name;
    std::optional<mode_t> mode;  // of the user's file there; none for a new name
    bool as_root;
    bool written;
  };
  const Row rows[] = {
      {"the user's read-only file", 0444, false, false},
      {"the user's writable file", 0644, false, true},
      {"a new name", std::nullopt, false, true},
      {"a read-only file saved by root", 0444, true, true},
  };
  const fs::path own = tmp / "own", doc = own / "doc.txt";
  for (const auto& row : rows) {
    for (const auto& saver : kSavers) {
      SCOPED_TRACE(row.name + ", " + saver.name);
      folder(own, kUser, 0755);
      if (row.mode) file(doc, "the old text", kUser, *row.mode);
      const struct stat before = stat_of(doc);
      auto save = [&] { return saver.save(doc, "the new text"); };
      std::string answer;
      if (row.as_root) {
        auto saved = save();
        answer = saved ? "" : saved.error();
      } else {
        answer = as_user(save);
      }
      const struct stat after = stat_of(doc);
      if (row.written) {
        EXPECT_EQ(answer, "");
        EXPECT_EQ(read_file(doc), "the new text");
      } else {
        EXPECT_EQ(answer, "Cannot write file: Permission denied");
        EXPECT_EQ(read_file(doc), "the old text");
        EXPECT_EQ(after.st_ino, before.st_ino);
      }
      if (row.mode) {
        EXPECT_EQ(after.st_mode & 07777, *row.mode);
      }
      EXPECT_EQ(entries_in(own), 1u);
    }
  }
}

}  // namespace
}  // namespace korv::test
