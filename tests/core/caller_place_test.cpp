// The resolver of places a caller names: a path walked a part at a time, a
// link followed only where the kernel's rule for shared folders would follow
// it. The user is played by "nobody" in a child; another user's links are
// made by root (the suite's user) for uid 1 before the child starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/caller_place.hpp"
#include "core/output_folder.hpp"
#include "core/sys_error.hpp"
#include "support/child_run.hpp"
#include "support/other_users.hpp"
#include "support/temp_dir.hpp"

namespace korv::test::caller_place {

namespace fs = std::filesystem;


// The fixture lays out, as root, one private folder and several shared ones, each with links that
// differ only in who owns them, so that each outcome depends on ownership and mode alone. The
// tests then call the resolver in a child that has given up root and compare its report in the
// parent, which stays root.
class CallerPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once and the test body does not run either, so nothing below
    // is attempted without the right to change owners.
    if (::geteuid() != 0) GTEST_SKIP() << "playing other users needs root";
    ::chmod(tmp.path().c_str(), 0755);
    // Mode 0700 lets only the user in, so a link to it made by someone else is one the user could
    // walk through and its maker could not.
    folder(priv, kUser, 0700);
    write_file(priv / "f", "private");
    ASSERT_EQ(::chown((priv / "f").c_str(), kUser, kUser), 0);
    // Sticky and writable by everyone, as /tmp is: here the kernel's rule lets a link be followed
    // only if its owner is the walker or the folder's owner. The next two folders each change one
    // thing: no sticky bit, and kOther as the folder's owner.
    folder(sticky, kRoot, 01777);
    folder(open, kRoot, 0777);
    folder(owned, kOther, 01777);
    folder(loop, kUser, 0755);
    link(sticky / "mine", priv, kUser);
    // A relative target counts from the folder that holds the link. Taken from the child's working
    // folder, tmp, "../private" would point beside tmp and miss.
    link(sticky / "rel", "../private", kUser);
    link(sticky / "other", priv, kOther);
    link(sticky / "owner", priv, kRoot);  // root owns the folder
    link(open / "other", priv, kOther);
    link(owned / "other", priv, kOther);
    // l1 -> l2 -> ... -> l41 -> the private folder: 41 links from l1, 40 from l2.
    for (int i = 1; i <= 41; ++i)
      link(loop / fmt::format("l{}", i), i == 41 ? priv : loop / fmt::format("l{}", i + 1), kUser);
  }

  void folder(const fs::path& path, uid_t owner, mode_t mode) { owned_folder(path, owner, mode); }
  void link(const fs::path& path, const fs::path& to, uid_t owner) { owned_link(path, to, owner); }

  // Runs `body` as the user, with the working folder `cwd`.
  static std::string as_user(const fs::path& cwd, const std::function<std::string()>& body) {
    // The working folder is entered while still root, so that step does not depend on what the
    // user may enter. A failed step comes back as text, which makes the parent's comparison with
    // an empty report fail and show the reason.
    return in_child([&]() -> std::string {
      if (::chdir(cwd.c_str()) != 0) return "cannot enter the working folder";
      if (!become_user()) return "cannot become the user";
      return body();
    });
  }

  // Stays the first member: members are initialized in the order they are declared, and the paths
  // below are built from it.
  TempDir tmp{"korv-caller-place"};
  const fs::path priv = tmp / "private", sticky = tmp / "sticky", open = tmp / "open", owned = tmp / "owned",
                 loop = tmp / "loop";
};

// Whether the descriptor is the folder at `path`.
bool is_folder(int fd, const fs::path& path) {
  // Device and inode together identify a folder; an inode number alone can repeat on another file
  // system. A failed stat on either side gives false.
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

TEST_F(CallerPlace, LinksOnTheWayAreFollowedOnlyWhereTheKernelsSharedFolderRuleWould) {
  using files::AtEnd;
  struct Row {
    std::string name;
    std::string path;  // relative ones from the temporary folder
    AtEnd end;
    // The folder and the name found, or the refusal.
    fs::path folder;
    std::string item;
    // Empty means a place must be found and folder and item are compared; otherwise the text must
    // match exactly. The row with a NUL is the exception, handled first in the loop.
    std::string error;
  };
  const std::string refused_other =
      (sticky / "other").string() + " is a link of another user (" + name_of(kOther) + ") in a shared folder";
  // Keep and Follow differ only for a link at the end: sticky/mine kept is "mine" in sticky,
  // followed it is "private" in tmp. For sticky/mine/../private/f the link leads to private, ".."
  // goes up to tmp, and private/f is found; dropping "mine/.." as text would look for
  // sticky/private, which does not exist.
  const std::vector<Row> rows = {
      {"the user's own link in a shared sticky folder", (sticky / "mine/f").string(), AtEnd::Follow, priv, "f", ""},
      {"the user's own link, relative", (sticky / "rel/f").string(), AtEnd::Follow, priv, "f", ""},
      {"another user's link in a root-owned sticky folder", (sticky / "other/f").string(), AtEnd::Follow, {}, "",
       refused_other},
      {"that link as the last part, followed", (sticky / "other").string(), AtEnd::Follow, {}, "", refused_other},
      {"that link as the last part, kept", (sticky / "other").string(), AtEnd::Keep, sticky, "other", ""},
      {"the user's own link as the last part, kept", (sticky / "mine").string(), AtEnd::Keep, sticky, "mine", ""},
      {"the user's own link as the last part, followed", (sticky / "mine").string(), AtEnd::Follow, tmp.path(),
       "private", ""},
      {"the folder owner's link", (sticky / "owner/f").string(), AtEnd::Follow, priv, "f", ""},
      {"another user's link in a folder that is not sticky", (open / "other/f").string(), AtEnd::Follow, priv, "f",
       ""},
      {"a link whose owner owns the sticky folder", (owned / "other/f").string(), AtEnd::Follow, priv, "f", ""},
      {"40 links", (loop / "l2/f").string(), AtEnd::Follow, priv, "f", ""},
      {"41 links", (loop / "l1/f").string(), AtEnd::Follow, {}, "", errno_text(ELOOP)},
      {"\"..\" after a link leaves the folder it led to", (sticky / "mine/../private/f").string(), AtEnd::Follow,
       priv, "f", ""},
      {"\"..\" past another user's link is still a walk through it", (sticky / "other/../private/f").string(),
       AtEnd::Follow, {}, "", refused_other},
      {"a relative path", "sticky/mine/f", AtEnd::Follow, priv, "f", ""},
      {"a relative path through another user's link", "sticky/other/f", AtEnd::Follow, {}, "",
       tmp.path().string() + "/sticky/other is a link of another user (" + name_of(kOther) + ") in a shared folder"},
      {"a new name", (priv / "new.txt").string(), AtEnd::Follow, priv, "new.txt", ""},
      {"a missing folder on the way", (priv / "no/f").string(), AtEnd::Follow, {}, "", errno_text(ENOENT)},
      {"a file on the way", (priv / "f/g").string(), AtEnd::Follow, {}, "", errno_text(ENOTDIR)},
      {"\"..\" as the last part", (priv / "..").string(), AtEnd::Keep, {}, "", errno_text(EISDIR)},
      {"the root", "/", AtEnd::Keep, {}, "", errno_text(EISDIR)},
      {"a path holding a NUL", std::string("priv\0ate/f", 10), AtEnd::Follow, {}, "", ""},
  };
  // Mismatches are gathered as text because a failed expectation inside the child would not reach
  // the parent's test result. One child covers the whole table, and a wrong row does not hide
  // those after it.
  const std::string report = as_user(tmp.path(), [&]() -> std::string {
    std::string wrong;
    for (const auto& row : rows) {
      auto place = files::find_place(row.path, row.end);
      // Must come before the test of row.error, whose empty value would here mean success. Any
      // refusal will do. A resolver that stopped at the NUL would see "priv", a new name in tmp,
      // and find a place.
      if (row.path.find('\0') != std::string::npos) {
        if (place) wrong += row.name + ": found a place\n";
        continue;
      }
      if (!row.error.empty()) {
        if (place) wrong += row.name + ": found " + place->path().string() + "\n";
        else if (place.error() != row.error) wrong += row.name + ": " + place.error() + "\n";
        continue;
      }
      // A find must agree in three ways: the open descriptor is the expected folder, the last name
      // matches, and the reported folder path names the same folder once its dots are normalized.
      // The descriptor is checked apart from the path, since a right text could come with a wrong
      // folder.
      if (!place) {
        wrong += row.name + ": " + place.error() + "\n";
      } else if (!is_folder(place->folder.get(), row.folder) || place->name != row.item ||
                 fs::path(place->folder_path).lexically_normal() != row.folder.lexically_normal()) {
        wrong += row.name + ": found " + place->path().string() + "\n";
      }
    }
    return wrong;
  });
  EXPECT_EQ(report, "");
}

// Missing folders on the way are made only when asked, each one entered
// by descriptor as it is made, and never through another user's link.
TEST_F(CallerPlace, FoldersOnTheWayAreMadeOnlyWhenAsked) {
  const std::string report = as_user(tmp.path(), [&]() -> std::string {
    std::string wrong;
    // Runs before the call that makes folders; after it a/b would exist and this check would prove
    // nothing.
    if (auto place = files::find_place((priv / "a/b/f").string(), files::AtEnd::Follow); place)
      wrong += "made folders unasked\n";
    auto place = files::find_place((priv / "a/b/f").string(), files::AtEnd::Follow, files::OnTheWay::Make);
    if (!place || !is_folder(place->folder.get(), priv / "a/b") || place->name != "f")
      wrong += "no place below the made folders\n";
    struct stat st {};
    // The mask drops the file type bits. With a umask of 022, 0777 becomes 0755.
    if (::stat((priv / "a/b").c_str(), &st) != 0 || (st.st_mode & 07777) != 0755)
      wrong += "the made folder's mode is not 0777 less the umask\n";
    // Here the last part is made as well, while find_place leaves the final name, such as "f"
    // above, to its caller. The link leads to private, so c/d must appear there.
    auto held = files::open_folder((sticky / "mine/c/d").string(), files::OnTheWay::Make, 0700);
    if (!held || !is_folder(held->fd.get(), priv / "c/d")) wrong += "open_folder made nothing through the own link\n";
    if (::stat((priv / "c/d").c_str(), &st) != 0 || (st.st_mode & 07777) != 0700)
      wrong += "the folder is not made with the mode asked for\n";
    if (files::open_folder((sticky / "other/e").string(), files::OnTheWay::Make))
      wrong += "made a folder through another user's link\n";
    // The user may write in private, so permissions would not have stopped the folder from being
    // made; only the refusal of the link does.
    if (::access((priv / "e").c_str(), F_OK) == 0) wrong += "the folder is in the private folder\n";
    // With nothing held, -1 is passed so that the failure is reported instead of an empty result
    // being dereferenced.
    auto reopened = held ? files::reopen_folder(held->fd.get()) : files::reopen_folder(-1);
    // A descriptor opened with O_PATH cannot list or read, so the reopened one must not carry that
    // flag.
    if (!reopened || (::fcntl(reopened->get(), F_GETFL) & O_PATH) != 0) wrong += "the folder cannot be reopened to read\n";
    return wrong;
  });
  EXPECT_EQ(report, "");
}

// A website's output folder is opened the same way: through the user's own
// link, not through another user's.
TEST_F(CallerPlace, AnOutputFolderIsNotOpenedThroughAnotherUsersLink) {
  const std::string report = as_user(tmp.path(), [&]() -> std::string {
    std::string wrong;
    auto refused = files::OutputFolder::open(sticky / "other");
    if (refused) wrong += "opened through another user's link\n";
    else if (refused.error() != (sticky / "other").string() + " is a link of another user (" + name_of(kOther) +
                                    ") in a shared folder")
      wrong += refused.error() + "\n";
    auto site = files::OutputFolder::open(sticky / "mine");
    // Returns early because site holds no folder to write through after an error.
    if (!site) return wrong + site.error() + "\n";
    if (auto written = site->write("index.html", "<p>", 0644); !written) wrong += written.error() + "\n";
    return wrong;
  });
  EXPECT_EQ(report, "");
  // Read back by the real path, not through the link, to show that the write landed in the private
  // folder.
  EXPECT_EQ(read_file(priv / "index.html"), "<p>");
}

}  // namespace korv::test::caller_place
