// Files: home folder rule, whole reads, atomic replacement, private temporary files.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/files.hpp"
#include "in_own_process.hpp"
#include "support/temp_dir.hpp"

namespace korv::files {
namespace {

// Gives the permission bits with set-id and sticky, without the file type. If stat fails the
// zeroed struct yields 0, which matches no mode expected here.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sorted because directory iteration has no fixed order. Hidden names are listed too, so a
// leftover temporary file shows up whatever it is called.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Files, HomeFolderIsHomeElseThePasswordDatabase) {
  EXPECT_IN_OWN_PROCESS([] {
    ::setenv("HOME", "/somewhere/else", 1);
    bool from_env = home_dir() == std::filesystem::path("/somewhere/else");
    const passwd* me = ::getpwuid(::getuid());
    // Stays empty when the user has no password entry or an empty folder in it; home_dir must then
    // return nothing as well. An empty HOME counts as unset.
    std::optional<std::filesystem::path> expected;
    if (me && me->pw_dir && *me->pw_dir) expected = me->pw_dir;
    ::setenv("HOME", "", 1);
    bool empty_falls_back = home_dir() == expected;
    ::unsetenv("HOME");
    bool unset_falls_back = home_dir() == expected;
    // The checks are joined into one bool because the macro passes only an exit code back, 0 for
    // true and 1 for false.
    return from_env && empty_falls_back && unset_falls_back;
  });
}

TEST(Files, TempFolderIsTmpdirElseTmp) {
  EXPECT_IN_OWN_PROCESS([] {
    ::setenv("TMPDIR", "/var/korv-tmp", 1);
    bool set = temp_dir() == "/var/korv-tmp";
    ::setenv("TMPDIR", "", 1);
    bool empty = temp_dir() == "/tmp";
    ::unsetenv("TMPDIR");
    return set && empty && temp_dir() == "/tmp";
  });
}

TEST(Files, ReadWholeFiles) {
  test::TempDir dir;
  // The explicit length keeps all four bytes; without it the string would end at the NUL and hold
  // only "a".
  std::string binary("a\0b\xff", 4);
  test::write_file(dir / "f", binary);
  EXPECT_EQ(read_file(dir / "f").value(), binary);
  EXPECT_EQ(read_file_if_exists(dir / "f").value(), binary);

  EXPECT_EQ(read_file(dir / "missing").error(), "No such file or directory");
  // A missing file is a success holding nullopt, so callers can tell it from a failure; a folder
  // at the name, checked below, is still an error.
  EXPECT_EQ(read_file_if_exists(dir / "missing").value(), std::nullopt);
  EXPECT_EQ(read_file(dir.path()).error(), "Is a directory");
  EXPECT_FALSE(read_file_if_exists(dir.path()));
}

TEST(Files, FoldersAndFilesWeCreateAreTheOwnersAlone) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "existing");
  std::filesystem::permissions(dir / "existing", static_cast<std::filesystem::perms>(0755));
  ASSERT_TRUE(create_dirs(dir / "existing/new/deeper"));
  EXPECT_EQ(mode_of(dir / "existing"), 0755u) << "an existing folder keeps its mode";
  EXPECT_EQ(mode_of(dir / "existing/new"), 0700u);
  EXPECT_EQ(mode_of(dir / "existing/new/deeper"), 0700u);
  // The trailing slash gives the path an empty last part, which must not turn an existing folder
  // into a failure.
  ASSERT_TRUE(create_dirs(dir / "existing/new/"));

  ASSERT_TRUE(write_file(dir / "doc.md", "text"));
  EXPECT_EQ(mode_of(dir / "doc.md"), 0600u);
  std::filesystem::permissions(dir / "doc.md", static_cast<std::filesystem::perms>(0644));
  // 0600 applies only when the file is created; writing over it leaves the 0644 set in between.
  ASSERT_TRUE(write_file(dir / "doc.md", "again"));
  EXPECT_EQ(mode_of(dir / "doc.md"), 0644u) << "an existing file keeps its mode";

  test::write_file(dir / "a-file", "x");
  // A plain mkdir on an existing file would report "File exists"; callers get the same text
  // whether the file is the last part or stands on the way.
  EXPECT_EQ(create_dirs(dir / "a-file"), fail("Not a directory"));
  EXPECT_EQ(create_dirs(dir / "a-file/sub"), fail("Not a directory"));
}

TEST(Files, WriteAtomicReplacesWithModeAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  auto target = dir / "config.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  EXPECT_EQ(mode_of(target), 0600u);
  // Unlike write_file, the replacement takes the mode given with the call, so 0600 becomes 0644.
  ASSERT_TRUE(write_atomic(target, "second, longer", 0644));
  EXPECT_EQ(test::read_file(target), "second, longer");
  EXPECT_EQ(mode_of(target), 0644u);
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(test::read_file(target), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(Files, WriteAtomicFailureKeepsTheOldContent) {
  test::TempDir dir;
  // The target is a non-empty folder: the rename fails after the temporary
  // file was written.
  test::write_file(dir / "taken/keep", "old");
  auto failed = write_atomic(dir / "taken", "new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(test::read_file(dir / "taken/keep"), "old");
  // The temporary file must be gone after the failed rename too, leaving only the folder.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});

  EXPECT_EQ(write_atomic(dir / "no/such/folder/f", "x").error(), "No such file or directory");
}

TEST(Files, ReadersSeeOldOrNewContentNeverAPart) {
  test::TempDir dir;
  auto target = dir / "shared.json";
  // 1048576 bytes of 'a' and 1572864 of 'b': a cut, empty or mixed read equals neither.
  const std::string a(1 << 20, 'a'), b(3 << 19, 'b');
  // Written before the reader starts, since a read that finds no file also counts as torn.
  ASSERT_TRUE(write_atomic(target, a));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = read_file(target);
      if (!text || (*text != a && *text != b)) ++torn;
      ++reads;
    }
  });
  // Starts with b, so the first write already changes the content, and alternates from there.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_atomic(target, i % 2 ? a : b));
  // Set before the join, or the reader would loop forever; the counts are read only after it has
  // ended.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST(Files, WriteInPlaceAndCreateFolders) {
  test::TempDir dir;
  ASSERT_TRUE(create_dirs(dir / "a/b/c"));
  ASSERT_TRUE(create_dirs(dir / "a/b/c"));
  ASSERT_TRUE(write_file(dir / "a/b/c/doc.md", "long text here"));
  // Shorter on purpose: without truncation the file would read "shorttext here".
  ASSERT_TRUE(write_file(dir / "a/b/c/doc.md", "short"));
  EXPECT_EQ(test::read_file(dir / "a/b/c/doc.md"), "short");

  test::write_file(dir / "plain", "x");
  EXPECT_FALSE(create_dirs(dir / "plain"));
  EXPECT_FALSE(create_dirs(dir / "plain/sub"));
}

// A write over a file in place opens the name itself, never what a link
// there leads to, and nothing but a regular file: each refusal leaves the
// thing at the name and any link's target as they were; a regular file is
// written, keeping its inode.
TEST(Files, OverwriteInPlaceWritesOnlyARegularFileAtTheNameItself) {
  test::TempDir tmp("korv-overwrite");
  const auto target = tmp / "target.txt";
  test::write_file(target, "the target");
  std::filesystem::create_symlink(target, tmp / "link");
  std::filesystem::create_symlink(tmp / "missing", tmp / "dangling");
  std::filesystem::create_directory(tmp / "folder");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // Longer than the new text, so a write that failed to truncate would leave "new and longer".
  test::write_file(tmp / "plain.txt", "old and longer");
  struct Case {
    std::string name;
    std::string refusal;  // "" when written
  };
  const Case cases[] = {
      {"plain.txt", ""},
      {"link", "Too many levels of symbolic links"},
      {"dangling", "Too many levels of symbolic links"},
      {"folder", "Is a directory"},
      {"fifo", "No such device or address"},  // refused at once, never waiting for a reader
      {"absent", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {}, after {};
    // lstat looks at the name itself, so a dangling link counts as existing and the inode is the
    // link's own.
    const bool existed = ::lstat((tmp / c.name).c_str(), &before) == 0;
    auto written = overwrite_in_place(tmp / c.name, "new");
    if (c.refusal.empty()) {
      ASSERT_TRUE(written) << written.error().message;
      EXPECT_EQ(test::read_file(tmp / c.name), "new");
      ASSERT_EQ(::lstat((tmp / c.name).c_str(), &after), 0);
      // The same inode shows that the file was written in place, where write_atomic would put a
      // new file at the name.
      EXPECT_EQ(after.st_ino, before.st_ino);
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, c.refusal);
    EXPECT_FALSE(written.error().changed);
    // Checks both directions: a refusal neither creates "absent" nor removes what stood at the
    // other names.
    EXPECT_EQ(existed, ::lstat((tmp / c.name).c_str(), &after) == 0);
  }
  EXPECT_EQ(test::read_file(target), "the target");
  // Opening the dangling link for writing with creation allowed would have made this file.
  EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
}

TEST(Files, PrivateTemporaryFilesAreUniqueAndOwnerOnly) {
  test::TempDir dir;
  std::set<std::filesystem::path> paths;
  // Prefix, suffix and folder are the same each time, so only the part between them can keep the
  // names apart; a repeated name would leave fewer than 50 in the set.
  for (int i = 0; i < 50; ++i) {
    auto p = write_private_temp("pre_", ".txt", "body " + std::to_string(i), dir.path());
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->parent_path(), dir.path());
    EXPECT_TRUE(p->filename().string().starts_with("pre_"));
    EXPECT_EQ(p->extension(), ".txt");
    EXPECT_EQ(mode_of(*p), 0600u);
    EXPECT_EQ(test::read_file(*p), "body " + std::to_string(i));
    paths.insert(*p);
  }
  EXPECT_EQ(paths.size(), 50u);
  EXPECT_FALSE(write_private_temp("pre_", ".txt", "x", dir / "missing"));
}

}  // namespace
}  // namespace korv::files
