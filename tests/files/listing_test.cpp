// Listing, search, project folders and scaffolding on real folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/listing.hpp"
#include "files_ipc.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Keeps the rows in the order they came, so comparing its result checks the sorting as well as the
// content. An answer that is an error string instead of a list makes at() throw, so it can't pass
// for an empty list.
std::vector<std::string> names_of(const json& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.at("name"));
  return names;
}

// The failed assertion leaves only this helper; the calling test runs on. With AT_SYMLINK_NOFOLLOW
// a link would get the time itself, not its target.
void set_mtime(const fs::path& p, long sec, long nsec) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Each test gets a fresh fixture, so folders made under tmp in one test are not seen by the next.
class Listing : public ::testing::Test {
 protected:
  TempDir tmp{"korv-listing"};
  FilesIpc ipc;
};

TEST_F(Listing, FoldersFirstThenLowerCasedNamesHiddenLeftOut) {
  const auto d = tmp / "w";
  write_file(d / "b.txt", "");
  write_file(d / "a.txt", "");
  write_file(d / "Zed.md", "");
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the "d" of
  // "dith" would be read as part of \x89.
  write_file(d / "\xC3\x89" "dith.md", "");  // É lower-cases to é, after every ASCII letter
  write_file(d / ".hidden", "");
  fs::create_directories(d / "A");
  fs::create_directories(d / "c");
  fs::create_directories(d / ".git");
  fs::create_directory_symlink(d / "c", d / "linked");
  // The target is never created, so there is no metadata to follow to: the row stays, sorted among
  // the files, with no time.
  fs::create_symlink(d / "gone", d / "dangling");
  // Links whose target is a folder by its form: "..", "/".
  fs::create_symlink("..", d / "up");
  fs::create_symlink("/", d / "root");

  // Folders and links to folders come first, then the rest. Compared lower-cased, "dangling"
  // precedes "zed.md"; by raw bytes "Zed.md" would lead the files, as Z is 0x5A and a is 0x61.
  auto listed = ipc.value("fs_list_dir", {{"path", d.string()}});
  EXPECT_EQ(names_of(listed), (std::vector<std::string>{"A", "c", "linked", "root", "up", "a.txt", "b.txt", "dangling",
                                                        "Zed.md", "\xC3\x89" "dith.md"}));
  for (const auto& e : listed) {
    const std::string name = e.at("name");
    // The path is the listed folder plus the entry's name, even for links: "linked" is not
    // replaced by the path of "c".
    EXPECT_EQ(e.at("path"), (d / name).string());
    if (name == "dangling") {
      EXPECT_FALSE(e.at("is_dir"));
      EXPECT_TRUE(e.at("modified_unix").is_null());
    }
    if (name == "linked") {
      EXPECT_TRUE(e.at("is_dir"));
    }
  }
}

TEST_F(Listing, RowsCarryTheirKeysInOrderAndMillisecondTimes) {
  const auto d = tmp / "w";
  write_file(d / "new.txt", "");
  write_file(d / "old.txt", "");
  // The nanoseconds are cut, not rounded: 123'999'999 ns gives 123 ms, so the row shows
  // 1700000000123.
  set_mtime(d / "new.txt", 1'700'000'000, 123'999'999);
  // One day before 1970. A time before the epoch is listed as null, not as a negative number.
  set_mtime(d / "old.txt", -86'400, 0);
  // The raw text is compared because parsing into json would sort the keys and hide their order.
  auto text = ipc.call("fs_list_dir", {{"path", d.string()}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, fmt::format("[{{\"name\":\"new.txt\",\"is_dir\":false,\"path\":\"{0}/new.txt\",\"modified_unix\":"
                               "1700000000123}},{{\"name\":\"old.txt\",\"is_dir\":false,\"path\":\"{0}/old.txt\","
                               "\"modified_unix\":null}}]",
                               d.string()));
}

TEST_F(Listing, MissingPathListsEmptyAndAFileIsRefused) {
  write_file(tmp / "f.txt", "x");
  EXPECT_EQ(ipc.value("fs_list_dir", {{"path", (tmp / "missing").string()}}), json::array());
  EXPECT_EQ(ipc.value("fs_list_dir", {{"path", (tmp / "f.txt").string()}}),
            "error: Cannot read directory: Not a directory");
}

// As another user (nobody, in a child): a folder below one that user may not
// search has no metadata that user can read and lists as a missing one does,
// empty; a folder that user finds but may not read is refused.
TEST_F(Listing, BelowAFolderTheUserMayNotSearchListsEmptyAndAnUnreadableOneIsRefused) {
  // Only root can take on another user's ids in the child.
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  constexpr uid_t kNobody = 65534;
  ::chmod(tmp.path().c_str(), 0755);
  write_file(tmp / "locked" / "inner" / "a.txt", "");
  ::chmod((tmp / "locked").c_str(), 0700);
  write_file(tmp / "open" / "b.txt", "");
  ::chmod((tmp / "open").c_str(), 0755);
  struct Row {
    fs::path path;
    // The names joined by commas, "[]" for an empty list, or the error text.
    std::string listed;
  };
  // Reading "locked" itself fails with an error because its metadata can still be read from the
  // open parent. Below it even that is denied, so "a.txt" lists as empty instead of giving "Not a
  // directory".
  const Row rows[] = {
      {tmp / "locked" / "inner", "[]"},
      {tmp / "locked" / "inner" / "deeper", "[]"},
      {tmp / "locked" / "inner" / "a.txt", "[]"},
      {tmp / "locked", "Cannot read directory: Permission denied"},
      {tmp / "open", "b.txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.string());
    EXPECT_EQ(in_child([&]() -> std::string {
                // The group goes first: once the user id is given up, the process may no longer
                // change its group. This happens in the child, so the test itself stays root for
                // the next row.
                if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
                  return "cannot become nobody";
                auto listed = file_browser::fs_list_dir(row.path.string());
                if (!listed) return listed.error();
                std::string names = "[]";
                if (!listed->empty()) names.clear();
                for (const auto& e : *listed) names += (names.empty() ? "" : ",") + e.name;
                return names;
              }),
              row.listed);
  }
}

TEST_F(Listing, SearchSkipsBuildFoldersAndHiddenEntriesButEntersMatches) {
  const auto r = tmp / "r";
  write_file(r / "build.sh", "");
  // A plain file called "build" is found; only the folder of that name is skipped. It is the
  // single "build" in the expected names.
  write_file(r / "sub/build", "");
  write_file(r / "build/inside-build.txt", "");
  write_file(r / "node_modules/build-tool.js", "");
  write_file(r / ".cache/build.log", "");
  write_file(r / ".build-notes", "");
  write_file(r / "Builder/deep/rebuild.md", "");
  auto found = ipc.value("fs_search", {{"root", r.string()}, {"query", "BUILD"}});
  // The upper-case query matches names in any case, and the order is lower-cased too: "build.sh"
  // precedes "Builder" because "." sorts before "e".
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"build", "build.sh", "Builder", "rebuild.md"}));
  for (const auto& e : found)
    if (e.at("name") == "Builder") {
      EXPECT_TRUE(e.at("is_dir"));
    }

  write_file(tmp / "file", "");
  // Unlike fs_list_dir, a search rooted at a file gives an empty list, not an error.
  EXPECT_EQ(ipc.value("fs_search", {{"root", (tmp / "file").string()}, {"query", ""}}), json::array());
  EXPECT_EQ(ipc.value("fs_search", {{"root", (tmp / "missing").string()}, {"query", ""}}), json::array());
}

TEST_F(Listing, SearchOverALinkCycleEndsAndEntersEachFolderOnce) {
  const auto r = tmp / "r";
  write_file(r / "a/note.txt", "");
  fs::create_directory_symlink(r, r / "a/loop");   // back to the root
  fs::create_directory_symlink(r / "a", r / "a2");  // a second way into a
  // The empty query matches every name, so a folder walked twice would show up as a second
  // "note.txt".
  auto found = ipc.value("fs_search", {{"root", r.string()}, {"query", ""}});
  // Both links are rows; what they lead to is walked once.
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"a", "a2", "loop", "note.txt"}));
}

TEST_F(Listing, SearchStopsAtTwoHundredSortedByName) {
  const auto r = tmp / "r";
  // Zero-padded names of equal length make the byte order checked below agree with a lower-cased
  // one.
  for (int i = 0; i < 250; ++i) write_file(r / fmt::format("f{:03}", i), "");
  auto found = ipc.value("fs_search", {{"root", r.string()}, {"query", ""}});
  ASSERT_EQ(found.size(), 200u);
  auto names = names_of(found);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(Listing, ProjectFoldersAreOwnSubFoldersSortedByBytes) {
  const auto w = tmp / "w";
  fs::create_directories(w / "alpha");
  fs::create_directories(w / "Zeta");
  fs::create_directories(w / ".hidden");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", w / "link");
  write_file(w / "file.txt", "");
  // Byte order puts "Zeta" before "alpha", unlike the lower-cased order of fs_list_dir. A link to
  // a folder is left out here, though fs_list_dir shows it as a folder.
  EXPECT_EQ(ipc.value("list_project_folders", {{"workspaceDir", w.string()}}), json({"Zeta", "alpha"}));
  EXPECT_EQ(ipc.value("list_project_folders", {{"workspaceDir", ""}}), json::array());
  EXPECT_EQ(ipc.value("list_project_folders", {{"workspaceDir", (tmp / "missing").string()}}), json::array());
  EXPECT_EQ(ipc.value("list_project_folders", {{"workspaceDir", (w / "file.txt").string()}}),
            "error: Failed to read workspace dir: Not a directory");
}

TEST_F(Listing, ScaffoldMakesTheLayoutOnceAndKeepsAnEditedProfile) {
  const auto w = tmp / "w";
  auto made = ipc.value("scaffold_project", {{"workspaceDir", w.string()}, {"projectName", "Acme"}});
  EXPECT_EQ(made, (w / "Acme").string());
  for (auto sub : {"notes", "docs", "data"}) EXPECT_TRUE(fs::is_directory(w / "Acme" / sub)) << sub;
  const auto profile = read_file(w / "Acme/business-profile.md");
  EXPECT_EQ(profile, file_browser::business_profile_text("Acme"));
  EXPECT_TRUE(profile.starts_with("# Acme Business Profile\n\nThis file is automatically injected"));
  // Pins the length of the text after the heading's name. The comparison with
  // business_profile_text alone would accept any change made to that function.
  EXPECT_EQ(profile.size() - std::string("# Acme").size(), 197u);

  write_file(w / "Acme/business-profile.md", "edited");
  // A second call on an existing project succeeds with the same path and leaves the edited profile
  // alone.
  EXPECT_EQ(ipc.value("scaffold_project", {{"workspaceDir", w.string()}, {"projectName", "Acme"}}), made);
  EXPECT_EQ(read_file(w / "Acme/business-profile.md"), "edited");

  EXPECT_EQ(ipc.value("scaffold_project", {{"workspaceDir", w.string()}, {"projectName", ""}}),
            "error: workspace_dir and project_name are required");
  // Only an empty name is refused; blanks are not trimmed and make a folder called by two spaces.
  EXPECT_EQ(ipc.value("scaffold_project", {{"workspaceDir", w.string()}, {"projectName", "  "}}), (w / "  ").string());
  write_file(tmp / "plain", "");
  EXPECT_EQ(ipc.value("scaffold_project", {{"workspaceDir", (tmp / "plain").string()}, {"projectName", "P"}}),
            "error: Failed to create notes: Not a directory");
}

TEST_F(Listing, ScaffoldNeverWritesThroughALinkInThePlaceOfTheProfile) {
  const auto p = tmp / "w/P";
  fs::create_directories(p);
  // The link dangles, so a check that follows links would take the profile for missing, and a
  // plain create would then make "outside.md" through it.
  fs::create_symlink(tmp / "outside.md", p / "business-profile.md");
  // The link doesn't make the command fail; it must succeed without creating the target.
  ASSERT_TRUE(ipc.call("scaffold_project", {{"workspaceDir", (tmp / "w").string()}, {"projectName", "P"}}));
  EXPECT_FALSE(fs::exists(tmp / "outside.md"));
}

}  // namespace
}  // namespace korv::test
