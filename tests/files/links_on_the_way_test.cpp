// Commands that change things at a caller's path, where another user can
// write a folder on the way: a link of theirs standing for a folder leads no
// command to the user's private files, and one swapped in and out at the
// saved name during saves gets none of the user's text. The user is played
// by "nobody" in a child; the other user (uid 1) by root's setup, or by a
// child of its own that swaps names while the user saves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data/data_folder.hpp"
#include "data/documents.hpp"
#include "files/file_ops.hpp"
#include "files/listing.hpp"
#include "support/child_run.hpp"
#include "support/other_users.hpp"
#include "support/temp_dir.hpp"

namespace korv::test::links_on_the_way {

namespace fs = std::filesystem;


bool is_there(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Bytes bytes_of(const std::string& text) { return Bytes{std::vector<std::uint8_t>(text.begin(), text.end())}; }

class LinksOnTheWay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "playing other users needs root";
    ::chmod(tmp.path().c_str(), 0755);
    folder(home, kUser, 0700);
    folder(home / ".korv", kUser, 0700);
    home_folder.emplace(home);
  }

  void folder(const fs::path& path, uid_t owner, mode_t mode) { owned_folder(path, owner, mode); }
  void file(const fs::path& path, const std::string& content, uid_t owner, mode_t mode) {
    owned_file(path, content, owner, mode);
  }
  void link(const fs::path& path, const fs::path& to, uid_t owner) { owned_link(path, to, owner); }

  // The command's error text, "" when it succeeded.
  static std::string as_user(const std::function<std::string()>& body) {
    return in_child([&]() -> std::string {
      if (!become_user()) return "cannot become the user";
      return body();
    });
  }

  TempDir tmp{"korv-links-on-the-way"};
  const fs::path home = tmp / "home";
  std::optional<data::ScopedHomeFolder> home_folder;
};

template <typename T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

// In a shared folder `share`, `share/docs` is a link to the user's private
// folder. Where the link is another user's and the folder is a sticky one of
// root's, the kernel would not follow it, and no command may: each is
// refused, naming the link and its owner, and the private folder is as it
// was. The user's own link there, and another user's link in a folder that
// is not sticky, are followed as before.
TEST_F(LinksOnTheWay, AnotherUsersLinkToAFolderLeadsNoCommandToThePrivateFolder) {
  const fs::path priv = tmp / "private", mine = tmp / "mine", share = tmp / "share", docs = share / "docs";
  struct Command {
    std::string name;
    std::string failure;  // the command's words before the reason
    std::function<std::string()> run;
    std::function<bool()> landed;  // whether it acted in the private folder
  };
  const std::vector<Command> commands = {
      {"fs_write_text_file", "Cannot write file: ",
       [&] { return error_of(file_browser::fs_write_text_file((docs / "notes.txt").string(), "NEW")); },
       [&] { return read_file(priv / "notes.txt") != "private"; }},
      {"fs_write_binary_file", "Cannot create folder: ",
       [&] { return error_of(file_browser::fs_write_binary_file((docs / "notes.txt").string(), bytes_of("NEW"))); },
       [&] { return read_file(priv / "notes.txt") != "private"; }},
      {"fs_delete_item", "Failed to delete file: ",
       [&] { return error_of(file_browser::fs_delete_item((docs / "notes.txt").string())); },
       [&] { return !is_there(priv / "notes.txt"); }},
      {"fs_rename_item", "Rename failed: ",
       [&] { return error_of(file_browser::fs_rename_item((docs / "notes.txt").string(), "renamed.txt")); },
       [&] { return is_there(priv / "renamed.txt") || !is_there(priv / "notes.txt"); }},
      {"fs_copy_file", "Copy failed: ",
       [&] { return error_of(file_browser::fs_copy_file((mine / "a.txt").string(), docs.string())); },
       [&] { return is_there(priv / "a.txt"); }},
      {"fs_move_item", "Move failed: ",
       [&] { return error_of(file_browser::fs_move_item((docs / "mv.txt").string(), share.string())); },
       [&] { return !is_there(priv / "mv.txt") || is_there(share / "mv.txt"); }},
      {"fs_create_folder", "Failed to create folder: ",
       [&] { return error_of(file_browser::fs_create_folder(docs.string(), "made")); },
       [&] { return is_there(priv / "made"); }},
      {"scaffold_project", "Failed to create notes: ",
       [&] { return error_of(file_browser::scaffold_project(docs.string(), "proj")); },
       [&] { return is_there(priv / "proj"); }},
      {"save_business_profile", "Failed to create business directory: ",
       [&] { return error_of(data::save_business_profile("PROFILE-TEXT", std::nullopt, docs.string())); },
       [&] { return is_there(priv / "business-profile.md"); }},
  };
  struct Case {
    std::string name;
    mode_t share_mode;
    uid_t link_owner;
    bool refused;
  };
  const Case cases[] = {
      {"another user's link in root's sticky folder", 01777, kOther, true},
      {"the user's own link there", 01777, kUser, false},
      {"another user's link in a folder that is not sticky", 0777, kOther, false},
  };
  for (const auto& command : commands) {
    for (const auto& row : cases) {
      SCOPED_TRACE(command.name + ", " + row.name);
      fs::remove_all(priv);
      fs::remove_all(mine);
      fs::remove_all(share);
      folder(priv, kUser, 0700);
      file(priv / "notes.txt", "private", kUser, 0600);
      file(priv / "mv.txt", "moving", kUser, 0600);
      folder(mine, kUser, 0755);
      file(mine / "a.txt", "copy me", kUser, 0644);
      folder(share, kRoot, row.share_mode);
      link(docs, priv, row.link_owner);

      const std::string answer = as_user(command.run);
      if (row.refused) {
        EXPECT_EQ(answer, command.failure + docs.string() + " is a link of another user (" + name_of(kOther) +
                              ") in a shared folder");
        EXPECT_FALSE(command.landed());
        EXPECT_EQ(read_file(priv / "notes.txt"), "private");
        EXPECT_FALSE(is_there(share / "mv.txt"));
      } else {
        EXPECT_EQ(answer, "");
        EXPECT_TRUE(command.landed());
      }
    }
  }
}

// The profile's own name in a shared folder: another user's link there (to
// the user's private file) is not followed, and another user's file that
// anyone may write is not written, so that user neither gets the text into
// a file of the user's nor reads the profile.
TEST_F(LinksOnTheWay, AProfileIsNotSavedThroughAnotherUsersLinkOrIntoTheirFile) {
  const fs::path share = tmp / "share", profile = share / "business-profile.md", bashrc = home / "bashrc";
  folder(share, kRoot, 01777);
  file(bashrc, "the user's bashrc", kUser, 0600);

  link(profile, bashrc, kOther);
  std::string answer = as_user([&] { return error_of(data::save_business_profile("PROFILE-TEXT", std::nullopt, share.string())); });
  EXPECT_EQ(answer, "Failed to write business profile: " + profile.string() + " is a link of another user (" +
                        name_of(kOther) + ") in a shared folder");
  EXPECT_EQ(read_file(bashrc), "the user's bashrc");

  fs::remove(profile);
  file(profile, "planted", kOther, 0666);
  answer = as_user([&] { return error_of(data::save_business_profile("PROFILE-TEXT", std::nullopt, share.string())); });
  EXPECT_EQ(answer, "Failed to write business profile: " + profile.string() + " belongs to another user (" +
                        name_of(kOther) + ") in a shared folder");
  EXPECT_EQ(read_file(profile), "planted");

  // In a folder of the user's own the profile is saved, private.
  const fs::path own = home / "profile-folder";
  answer = as_user([&] { return error_of(data::save_business_profile("PROFILE-TEXT", std::nullopt, own.string())); });
  EXPECT_EQ(answer, "");
  EXPECT_EQ(read_file(own / "business-profile.md"), "PROFILE-TEXT");
  struct stat st {};
  ASSERT_EQ(::stat((own / "business-profile.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Another user exchanges a file of theirs and a link of theirs to the
// user's private file at the saved name (one exchange rename, so the name
// always holds one or the other) at each of the save's looks at that name in
// turn, from either start: the save is held just before that look, so it
// meets the other entry than every look before it did. Every save is
// refused: none writes the user's text into that user's file, and none
// reaches the private file through the link.
TEST_F(LinksOnTheWay, ANameSwappedBetweenAFileAndALinkDuringSavesGetsNoneOfTheUsersText) {
  const fs::path share = tmp / "share", name = share / "notes.txt", spare = share / ".spare", secret = home / "secret";
  struct Saver {
    const char* name;
    std::function<Status(const std::string&, const std::string&)> save;
  };
  const Saver savers[] = {
      {"text", [](const std::string& p, const std::string& c) { return file_browser::fs_write_text_file(p, c); }},
      {"binary",
       [](const std::string& p, const std::string& c) { return file_browser::fs_write_binary_file(p, bytes_of(c)); }},
  };
  folder(share, kRoot, 01777);
  file(secret, "secret", kUser, 0600);
  file(name, "planted", kOther, 0666);
  link(spare, secret, kOther);
  const auto exchange = [&] { return ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) == 0; };
  for (const auto& saver : savers) {
    for (const bool link_first : {false, true}) {
      int swapped_rounds = 0;
      for (int look = 1; look <= 64; ++look) {
        SCOPED_TRACE(fmt::format("{} save, {} at the name, swapped at its look {}", saver.name,
                                 link_first ? "the link" : "the file", look));
        if (fs::is_symlink(name) != link_first) {
          ASSERT_TRUE(exchange());
        }
        bool swapped = false;
        const std::string report = in_child_pausing_at_look(
            name.filename().string(), look, [&] { swapped = exchange(); },
            [&]() -> std::string {
              if (!become_user()) return "cannot become the user";
              return saver.save(name.string(), fmt::format("USER-TEXT-{}", look)) ? "saved" : "";
            });
        EXPECT_EQ(report, "");
        EXPECT_EQ(read_file(secret), "secret");
        // The other user's file, at whichever of its two names it stands now.
        const fs::path theirs = fs::is_symlink(name) ? spare : name;
        EXPECT_EQ(read_file(theirs), "planted");
        struct stat st {};
        ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOther);
        // Nothing of the user's stays beside them.
        for (const auto& entry : fs::directory_iterator(share)) {
          ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
          EXPECT_NE(st.st_uid, kUser) << entry.path();
        }
        if (!swapped) break;  // the save looked at the name fewer times
        ++swapped_rounds;
      }
      // At least the walk's look at the name and one after it.
      EXPECT_GE(swapped_rounds, 2) << saver.name << (link_first ? ", the link first" : ", the file first");
    }
  }
}

}  // namespace korv::test::links_on_the_way
