// Writing into a folder another user may write, through descriptors only.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "core/output_folder.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"

namespace korv::files {
namespace {

namespace fs = std::filesystem;

// What stands at a name itself; the defaults describe a name with nothing there.
struct Entry {
  bool exists = false;
  mode_t mode = 0;
  uid_t uid = 0;
  ino_t ino = 0;
  bool link = false;
};

// lstat keeps a link from being followed, so a link is reported as one, with its own inode. The
// mask drops the file type bits, which lets the mode be compared with plain values such as 0640.
Entry entry_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_mode & 07777, st.st_uid, st.st_ino, S_ISLNK(st.st_mode)};
}

// "" on success, else the error text.
template <class R>
std::string error_of(const R& result) {
  return result ? std::string() : result.error();
}

// The iterator leaves out only "." and "..", so a leftover temporary with a dot name is counted
// too.
std::size_t count_entries(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

// What was at a name decides the mode of the file that replaces it; what
// cannot be replaced is refused and stays as it was.
TEST(OutputFolder, WhatStandsAtTheNameDecidesTheModeOrTheRefusal) {
  test::TempDir tmp("korv-out");
  const fs::path secret = tmp / "secret";
  test::write_file(secret, "the owner's own");
  ::chmod(secret.c_str(), 0600);
  const fs::path site = tmp / "site";
  fs::create_directories(site);
  // Only root can give a file away. For other users the planted 0666 file stays their own, so the
  // case then expects its mode to be kept: 0666 instead of 0644.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    bool exact;        // write_exact(0600) rather than write(0666)
    mode_t mode;       // of the file written
    std::string error;  // "" when written
  };
  // A plain write asks for 0666, which the umask of 022 turns into 0644. That holds for an empty
  // name, a link and another user's file; a file of our own hands on its mode, as 0640 does here.
  // The exact write gives 0600 although the old file was 0644.
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, false, 0644, ""},
      {"our own 0640 file", [](const fs::path& at) { test::write_file(at, "old"); ::chmod(at.c_str(), 0640); }, false,
       0640, ""},
      {"a link to the owner's file", [&](const fs::path& at) { fs::create_symlink(secret, at); }, false, 0644, ""},
      {"another user's 0666 file",
       [&](const fs::path& at) {
         test::write_file(at, "theirs");
         ::chmod(at.c_str(), 0666);
         if (root) ::chown(at.c_str(), 65534, 65534);
       },
       false, static_cast<mode_t>(root ? 0644 : 0666), ""},
      {"our own 0644 file, written private", [](const fs::path& at) { test::write_file(at, "old"); }, true, 0600, ""},
      {"a folder", [](const fs::path& at) { fs::create_directories(at / "inside"); }, false, 0, "Is a directory"},
  };
  // Each case gets a name of its own, f1 to f6, and leaves one entry there, which the count at the
  // end relies on.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "f" + std::to_string(++n);
    c.plant(site / name);
    const Entry before = entry_at(site / name);
    // The umask belongs to the whole process, so it is fixed only around the write and then put
    // back.
    const mode_t umask_before = ::umask(022);
    auto out = OutputFolder::open(site);
    ASSERT_TRUE(out) << out.error();
    Status st = c.exact ? out->write_exact(name, "new", 0600) : out->write(name, "new", 0666);
    ::umask(umask_before);
    const Entry after = entry_at(site / name);
    EXPECT_EQ(error_of(st), c.error);
    if (c.error.empty()) {
      EXPECT_FALSE(after.link);
      EXPECT_EQ(after.mode, c.mode);
      EXPECT_EQ(after.uid, ::geteuid());
      if (before.exists) {
        // Another inode shows that a new file took over the name; writing into the old one would
        // have kept its number and its owner.
        EXPECT_NE(after.ino, before.ino);
      }
      EXPECT_EQ(test::read_file(site / name), "new");
    } else {
      EXPECT_EQ(after.ino, before.ino);
    }
  }
  // The link case pointed here: the link itself was replaced and nothing was written through it.
  EXPECT_EQ(test::read_file(secret), "the owner's own");
  EXPECT_EQ(entry_at(secret).mode, 0600u);
  EXPECT_EQ(count_entries(site), std::size(cases));  // no temporary left
}

// A folder on the way is entered only when it is one; a file is read only
// when it is a regular file within the bound, not through a link.
TEST(OutputFolder, TheWayToANameGoesThroughFoldersOnly) {
  test::TempDir tmp("korv-out");
  const fs::path site = tmp / "site";
  fs::create_directories(site / "real");
  test::write_file(site / "real" / "page", "page");
  test::write_file(site / "file", "x");
  fs::create_symlink(site / "real", site / "link");
  fs::create_symlink(site / "real" / "page", site / "page-link");
  ::mkfifo((site / "fifo").c_str(), 0600);
  auto out = OutputFolder::open(site);
  ASSERT_TRUE(out) << out.error();

  // The link is refused although it leads to a folder inside the site, and ".." is refused even in
  // "real/../new", which would end up inside the site again. Empty and "." parts are skipped, so
  // "./real//new2" works.
  const std::pair<const char*, const char*> writes[] = {
      {"real/new", ""},
      {"./real//new2", ""},
      {"link/new", "Is a symbolic link"},
      {"file/new", "Not a directory"},
      {"missing/new", "No such file or directory"},
      {"../new", "Permission denied"},
      {"real/../new", "Permission denied"},
      {"real/", "Is a directory"},
  };
  for (const auto& [rel, error] : writes) {
    EXPECT_EQ(error_of(out->write(rel, "w", 0666)), error) << rel;
  }
  // page, new and new2: the write by way of the link added nothing here.
  EXPECT_EQ(count_entries(site / "real"), 3u);
  EXPECT_FALSE(fs::exists(tmp / "new"));
  EXPECT_EQ(error_of(out->make_folder("made", 0777)), "");
  EXPECT_EQ(error_of(out->make_folder("made", 0777)), "");  // one that exists is fine
  EXPECT_TRUE(fs::is_directory(site / "made"));
  EXPECT_EQ(error_of(out->make_folder("link", 0777)), "Is a symbolic link");

  struct Read {
    const char* rel;
    std::size_t limit;
    const char* bytes;  // nullptr: nothing there
    const char* error;
  };
  // The limit is inclusive: the four bytes of "page" pass with 4 and fail with 3. A missing file
  // is no error but a success without a value. The fifo has no writer, so an ordinary blocking
  // open for reading would hang here.
  const Read reads[] = {
      {"real/page", 4, "page", ""},
      {"real/none", 4, nullptr, ""},
      {"real/page", 3, nullptr, "File is larger than 3 bytes"},
      {"page-link", 4, nullptr, "Is a symbolic link"},
      {"link/page", 4, nullptr, "Is a symbolic link"},
      {"fifo", 4, nullptr, "Not a regular file"},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.rel);
    auto got = out->read(r.rel, r.limit);
    EXPECT_EQ(error_of(got), r.error);
    if (got) {
      EXPECT_EQ(got->value_or("(nothing)"), r.bytes ? r.bytes : "(nothing)");
    }
  }
}

// A write that fails part-way (here past the file size limit) leaves the
// old file and no temporary.
TEST(OutputFolder, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  test::TempDir tmp("korv-out");
  test::write_file(tmp / "page", "old");
  // The size limit and the ignored signal last as long as the process, so they are set in a child.
  // With SIGXFSZ ignored, a write past the limit returns an error instead of ending that child.
  const std::string report = test::in_child([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1024, 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    auto out = OutputFolder::open(tmp.path());
    if (!out) return out.error();
    // Of the 4096 bytes only the first 1024 fit under the limit, so the failure comes after some
    // data has been written.
    Status st = out->write("page", std::string(4096, 'x'), 0666);
    return st ? "the write went through" : st.error();
  });
  EXPECT_EQ(report, "File too large");
  EXPECT_EQ(test::read_file(tmp / "page"), "old");
  EXPECT_EQ(count_entries(tmp.path()), 1u);
}

}  // namespace
}  // namespace korv::files
