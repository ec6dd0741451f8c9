// The single-item file commands on real files, through the command table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iostream>
#include <latch>
#include <string_view>
#include <thread>

#include "data/data_folder.hpp"
#include "data/pending_saves.hpp"
#include "data/save_record.hpp"
#include "files/file_ops.hpp"
#include "files_ipc.hpp"
#include "platform/crypto.hpp"
#include "support/child_run.hpp"
#include "support/deep_tree.hpp"
#include "support/mkdir_hold.hpp"
#include "support/name_swapper.hpp"
#include "support/openat_hold.hpp"
#include "support/other_users.hpp"
#include "support/syscall_hold.hpp"
#include "support/temp_dir.hpp"
#include "support/skipped_row.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class FileOps : public ::testing::Test {
 protected:
  TempDir tmp{"korv-fileops"};
  FilesIpc ipc;
  std::string p(const std::string& rel) const { return (tmp / rel).string(); }
  std::string rel_of(const std::string& path) const { return path.substr(tmp.path().string().size() + 1); }
};

TEST_F(FileOps, TextRoundTripAtTheSizeLimit) {
  struct Case {
    std::string content;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(file_browser::kMaxTextBytes, 'x'), true},
      {std::string(file_browser::kMaxTextBytes + 1, 'x'), false},
      {[] {  // the limit counts UTF-8 bytes: half as many two-byte characters fill it
         std::string s;
         for (std::size_t i = 0; i < file_browser::kMaxTextBytes / 2; ++i) s += "\xC3\xA9";
         return s;
       }(),
       true},
      {"line\r\n\xEF\xBB\xBFwith a mark", true},
      {"", true},
  };
  for (const auto& c : cases) {
    auto wrote = ipc.call("fs_write_text_file", {{"path", p("t.txt")}, {"content", c.content}});
    if (!c.accepted) {
      EXPECT_EQ(wrote, Result<std::string>(fail("File is too large to save (max 2MB)")));
      continue;
    }
    ASSERT_TRUE(wrote) << wrote.error();
    EXPECT_EQ(*wrote, "null");
    EXPECT_EQ(ipc.value("fs_read_text_file", {{"path", p("t.txt")}}), c.content);
  }
  write_file(tmp / "big.txt", std::string(file_browser::kMaxTextBytes + 1, 'x'));
  EXPECT_EQ(ipc.value("fs_read_text_file", {{"path", p("big.txt")}}), "error: File is too large (max 2MB)");
}

TEST_F(FileOps, TextReadRefusals) {
  write_file(tmp / "bad.txt", "ok \xFF\xFE");
  fs::create_directories(tmp / "dir");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  const std::pair<std::string, std::string> cases[] = {
      {"bad.txt", "error: Cannot read file: stream did not contain valid UTF-8"},
      {"dir", "error: Path is not a file"},
      {"missing", "error: File does not exist"},
      {"dangling", "error: File does not exist"},
  };
  for (const auto& [rel, expected] : cases) EXPECT_EQ(ipc.value("fs_read_text_file", {{"path", p(rel)}}), expected) << rel;
}

TEST_F(FileOps, WritesReplaceTheFileKeepingItsModeAndLinks) {
  write_file(tmp / "real/target.txt", "old");
  ::chmod((tmp / "real/target.txt").c_str(), 0640);
  fs::create_symlink(tmp / "real/target.txt", tmp / "link.txt");
  fs::create_symlink("link.txt", tmp / "link2.txt");  // a relative chain of links
  ASSERT_TRUE(ipc.call("fs_write_text_file", {{"path", p("link2.txt")}, {"content", "new text"}}));
  EXPECT_TRUE(fs::is_symlink(tmp / "link.txt"));
  EXPECT_TRUE(fs::is_symlink(tmp / "link2.txt"));
  EXPECT_EQ(read_file(tmp / "real/target.txt"), "new text");
  EXPECT_EQ(mode_of(tmp / "real/target.txt"), 0640u);

  ASSERT_TRUE(ipc.call("fs_write_binary_file", {{"path", p("link.txt")}, {"bytes", {0, 255, 10}}}));
  EXPECT_TRUE(fs::is_symlink(tmp / "link.txt"));
  EXPECT_EQ(read_file(tmp / "real/target.txt"), std::string("\x00\xFF\n", 3));
  EXPECT_EQ(mode_of(tmp / "real/target.txt"), 0640u);

  // A dangling link gets its target created; the link stays.
  fs::create_symlink(tmp / "real/later.txt", tmp / "later-link");
  ASSERT_TRUE(ipc.call("fs_write_text_file", {{"path", p("later-link")}, {"content", "made"}}));
  EXPECT_TRUE(fs::is_symlink(tmp / "later-link"));
  EXPECT_EQ(read_file(tmp / "real/later.txt"), "made");
  // No temporary sibling is left next to the files.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "real"), fs::directory_iterator()), 2);
}

TEST_F(FileOps, WriteRefusalsAndTheBinaryWriteMakingItsFolder) {
  fs::create_directories(tmp / "dir");
  EXPECT_EQ(ipc.value("fs_write_text_file", {{"path", p("dir")}, {"content", "x"}}), "error: Path is not a file");
  EXPECT_EQ(ipc.value("fs_write_binary_file", {{"path", p("dir")}, {"bytes", {1}}}), "error: Path is not a file");
  EXPECT_EQ(ipc.value("fs_write_text_file", {{"path", p("new/a.txt")}, {"content", "x"}}),
            "error: Cannot write file: No such file or directory");
  EXPECT_TRUE(ipc.value("fs_write_binary_file", {{"path", p("new/a.bin")}, {"bytes", {1, 2}}}).is_null());
  EXPECT_EQ(read_file(tmp / "new/a.bin"), "\x01\x02");
  // A binary save that fails after it made folders on the way removes them
  // again, the deepest first, as far as each is empty.
  const std::string too_long(256, 'n');
  struct Failed {
    std::string path, answer;
  };
  const Failed failed[] = {
      {p("made/deeper/" + too_long + ".bin"), "error: Cannot write file: File name too long"},
      {p("chain/" + too_long + "/a.bin"), "error: Cannot create folder: File name too long"},
      {p("new/deeper/" + too_long + ".bin"), "error: Cannot write file: File name too long"},
  };
  for (const auto& f : failed) {
    SCOPED_TRACE(f.path.substr(tmp.path().native().size()));
    EXPECT_EQ(ipc.value("fs_write_binary_file", {{"path", f.path}, {"bytes", {1}}}), f.answer);
  }
  EXPECT_FALSE(fs::exists(tmp / "made")) << "a failed save left the folders it made";
  EXPECT_FALSE(fs::exists(tmp / "chain")) << "a failed save left the folders it made";
  EXPECT_FALSE(fs::exists(tmp / "new/deeper")) << "a failed save left the folders it made";
  EXPECT_EQ(read_file(tmp / "new/a.bin"), "\x01\x02") << "a folder it did not make went";
  // Called directly: an array of eight million numbers is slow to build as JSON.
  EXPECT_EQ(file_browser::fs_write_binary_file(p("huge.bin"), Bytes{std::vector<std::uint8_t>(file_browser::kMaxBinaryBytes + 1)}),
            Status(fail("File is too large to save (max 8MB)")));
  EXPECT_FALSE(fs::exists(tmp / "huge.bin"));
}

// A temporary named after its file would pass the longest name a folder
// takes: it gets a short name of its own, new file or replaced one alike.
TEST_F(FileOps, NamesOfTheLongestLengthSave) {
  std::string three_byte;  // 85 characters of three bytes: 255 bytes
  for (int i = 0; i < 85; ++i) three_byte += "\xE6\x96\x87";
  for (const std::string& name : {std::string(248, 'a'), std::string(255, 'b'), three_byte}) {
    SCOPED_TRACE(name.size());
    for (const char* content : {"first", "second"}) {
      ASSERT_TRUE(ipc.call("fs_write_text_file", {{"path", p(name)}, {"content", content}}));
      EXPECT_EQ(read_file(tmp / name), content);
    }
    ASSERT_TRUE(ipc.call("fs_write_binary_file", {{"path", p("bin/" + name)}, {"bytes", {7}}}));
    EXPECT_EQ(read_file(tmp / "bin" / name), "\x07");
    fs::remove_all(tmp / "bin");
    fs::remove(tmp / name);
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "a temporary was left";
  }
}

// A file that others reach through another name, another owner or group, or
// an attribute (a team folder's ACL) is written in place: a new file renamed
// over it would cut those ties. A plain file of the user's is still replaced.
TEST_F(FileOps, ASaveKeepsTheFileWhereReplacingItWouldChangeIt) {
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<std::string(const fs::path&)> tie;  // "" when made, else why it cannot be here
    bool kept;                                          // the same inode afterwards
  };
  const Case cases[] = {
      {"plain", [](const fs::path&) { return std::string(); }, false},
      {"second hard link",
       [&](const fs::path& f) {
         fs::create_hard_link(f, tmp / "other-name.txt");
         return std::string();
       },
       true},
      {"another group",
       [&](const fs::path& f) {
         if (!root) return std::string("changing a file's group to one a new file does not get needs root");
         return ::chown(f.c_str(), static_cast<uid_t>(-1), 65534) == 0 ? "" : std::string("chown failed");
       },
       true},
      {"another owner",
       [&](const fs::path& f) {
         if (!root) return std::string("a file of another owner needs root");
         return ::chown(f.c_str(), 65534, static_cast<gid_t>(-1)) == 0 ? "" : std::string("chown failed");
       },
       true},
      {"an extended attribute",
       [](const fs::path& f) {
         if (::setxattr(f.c_str(), "user.team", "shared", 6, 0) != 0)
           return std::string("no user attributes here: ") + std::strerror(errno);
         return std::string();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path());
    fs::create_directories(tmp.path());
    const fs::path file = tmp / "team.txt";
    write_file(file, "old text, longer than the new");
    ::chmod(file.c_str(), 0664);
    if (auto why = c.tie(file); !why.empty()) {
      skipped_row(c.name, why);
      continue;
    }
    struct stat before {}, between {}, after {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_TRUE(ipc.call("fs_write_text_file", {{"path", file.string()}, {"content", "new"}}));
    ASSERT_EQ(::stat(file.c_str(), &between), 0);
    EXPECT_EQ(read_file(file), "new");
    ASSERT_TRUE(ipc.call("fs_write_binary_file", {{"path", file.string()}, {"bytes", {'n', 'e', 'w', '!'}}}));
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(read_file(file), "new!");
    // Each save by itself: a freed inode number may come back to a later file.
    EXPECT_EQ(between.st_ino == before.st_ino, c.kept);
    EXPECT_EQ(after.st_ino == between.st_ino, c.kept);
    EXPECT_EQ(after.st_mode & 07777, 0664u);
    if (c.kept) {
      EXPECT_EQ(after.st_nlink, before.st_nlink);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
      char value[16] = {};
      if (c.name == "an extended attribute") {
        EXPECT_EQ(std::string(value, std::max<ssize_t>(0, ::getxattr(file.c_str(), "user.team", value, sizeof value))),
                  "shared");
      }
    }
    if (c.name == "second hard link") {
      EXPECT_EQ(read_file(tmp / "other-name.txt"), "new!");
    }
    // Nothing but the file (and its other name) is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()),
              c.name == "second hard link" ? 2 : 1);
  }
}

// A writable file in a folder that takes no new name (a shared folder of
// another user's) is still saved: in place, its new content staged in the
// data folder first. Played by "nobody" in a child, as root is let through.
TEST_F(FileOps, ASaveInAFolderThatTakesNoNewNameWritesTheFileInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user's folder needs root";
  ::chmod(tmp.path().c_str(), 0755);
  const fs::path folder = tmp / "shared", file = folder / "notes.txt", data = tmp / "home/.korv";
  write_file(file, "old");
  ::chmod(file.c_str(), 0666);
  ::chmod(folder.c_str(), 0555);
  fs::create_directories(data);
  ASSERT_EQ(::chown((tmp / "home").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  data::ScopedHomeFolder home(tmp / "home");
  const std::string report = in_child([&]() -> std::string {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return "cannot become nobody";
    if (::mkstemp(std::string((folder / "probe.XXXXXX").string()).data()) >= 0) return "the folder took a new name";
    if (auto saved = file_browser::fs_write_text_file(file.string(), "saved in place"); !saved) return saved.error();
    return "";
  });
  EXPECT_EQ(report, "");
  EXPECT_EQ(read_file(file), "saved in place");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  // The staged copy and the save's record are gone with the save.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(data))
    if (!e.is_directory()) left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A save whose record cannot be made (here "pending-saves" is a file) goes
// on, and says in one line on standard error which file is saved unrecorded
// and why; a save that can be recorded says nothing.
TEST_F(FileOps, ASaveThatCannotBeRecordedSaysSoAndStillSaves) {
  const fs::path home = tmp / "home", file = tmp / "notes.txt";
  fs::create_directories(home / ".korv");
  data::ScopedHomeFolder scope(home);
  for (bool recordable : {true, false}) {
    SCOPED_TRACE(recordable ? "recordable" : "not recordable");
    if (!recordable) {
      fs::remove_all(home / ".korv/pending-saves");
      write_file(home / ".korv/pending-saves", "not a folder");
    }
    testing::internal::CaptureStderr();
    const bool saved = file_browser::fs_write_text_file(file.string(), "saved").has_value();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(saved);
    EXPECT_EQ(read_file(file), "saved");
    if (recordable) {
      EXPECT_EQ(said, "");
      continue;
    }
    EXPECT_NE(said.find(file.string()), std::string::npos) << said;
    EXPECT_NE(said.find("Not a directory"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
}

TEST_F(FileOps, ImagePreviewsByExtension) {
  write_file(tmp / "logo.SVG", "<svg/>");
  write_file(tmp / "photo.tiff", "II*");
  write_file(tmp / "noext", "x");
  write_file(tmp / "max.png", std::string(file_browser::kMaxImageBytes, 'p'));
  write_file(tmp / "over.png", std::string(file_browser::kMaxImageBytes + 1, 'p'));
  fs::create_directories(tmp / "folder.png");
  EXPECT_EQ(ipc.value("fs_read_image_data_url", {{"path", p("logo.SVG")}}),
            "data:image/svg+xml;base64," + crypto::base64_encode("<svg/>"));
  const std::pair<std::string, std::string> refusals[] = {
      {"photo.tiff", "error: Unsupported image type"},
      {"noext", "error: Unsupported image type"},
      {"folder.png", "error: Image file does not exist"},
      {"missing.png", "error: Image file does not exist"},
  };
  for (const auto& [rel, expected] : refusals)
    EXPECT_EQ(ipc.value("fs_read_image_data_url", {{"path", p(rel)}}), expected) << rel;
  // The size limit directly: a 32 MB answer is slow to parse back as JSON.
  EXPECT_EQ(file_browser::fs_read_image_data_url(p("over.png")),
            Result<std::string>(fail("Image is too large to preview (24 MB maximum)")));
  auto max = file_browser::fs_read_image_data_url(p("max.png"));
  ASSERT_TRUE(max);
  EXPECT_TRUE(max->starts_with("data:image/png;base64,cHBw"));
}

// A file's stated size proves nothing (a sparse file, a /proc file that
// states 0), and a pipe or device must never be waited on: each read is of
// a regular file, bounded by the limit itself.
TEST_F(FileOps, ReadsAreBoundedAndOnlyOfRegularFiles) {
  {
    const int fd = ::open((tmp / "huge.png").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }
  fs::create_symlink("/proc/self/pagemap", tmp / "pagemap.png");
  fs::create_symlink("/proc/self/pagemap", tmp / "pagemap.txt");
  fs::create_symlink("/dev/zero", tmp / "zero.txt");
  ASSERT_EQ(::mkfifo((tmp / "pipe.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((tmp / "pipe.txt").c_str(), 0600), 0);
  const struct {
    const char* command;
    const char* name;
    std::string expected;
  } cases[] = {
      {"fs_read_image_data_url", "huge.png", "Image is too large to preview (24 MB maximum)"},
      {"fs_read_image_data_url", "pagemap.png", "Image is too large to preview (24 MB maximum)"},
      {"fs_read_image_data_url", "pipe.png", "Image file does not exist"},
      {"fs_read_text_file", "pagemap.txt", "File is too large (max 2MB)"},
      {"fs_read_text_file", "zero.txt", "Path is not a file"},
      {"fs_read_text_file", "pipe.txt", "Path is not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.name);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ipc.call(c.command, {{"path", p(c.name)}}), Result<std::string>(fail(c.expected)));
    const auto took = std::chrono::steady_clock::now() - started;
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 128 * 1024) << "KiB of peak memory grown by one read";
    EXPECT_LT(took, std::chrono::seconds(10)) << "a read waited";
  }
}

TEST_F(FileOps, CopyFindsTheNextFreeName) {
  struct Case {
    std::string name;
    std::vector<std::string> copies;
  };
  const Case cases[] = {
      {"report.pdf", {"report (1).pdf", "report (2).pdf"}},
      {"archive.tar.gz", {"archive.tar (1).gz"}},
      {".env", {".env (1)"}},
      {"memo.", {"memo (1)"}},
  };
  for (const auto& c : cases) {
    write_file(tmp / c.name, "content of " + c.name);
    for (const auto& copy : c.copies) {
      EXPECT_EQ(ipc.value("fs_copy_file", {{"srcPath", p(c.name)}, {"destDir", tmp.path().string()}}), p(copy));
      EXPECT_EQ(read_file(tmp / copy), "content of " + c.name);
    }
  }
  write_file(tmp / "other/report.pdf", "x");
  ::chmod((tmp / "other/report.pdf").c_str(), 0751);
  EXPECT_EQ(ipc.value("fs_copy_file", {{"srcPath", p("other/report.pdf")}, {"destDir", p("")}}), p("report (3).pdf"));
  EXPECT_EQ(mode_of(tmp / "report (3).pdf"), 0751u);
}

// A copy is a new file of whoever copies: it keeps the permission bits, but
// never the set-user-id, set-group-id or sticky bits (a set-id program of
// another user copied by root would otherwise run as root).
TEST_F(FileOps, CopyLeavesOutSetIdBits) {
  const std::pair<mode_t, mode_t> modes[] = {{04755, 0755}, {02750, 0750}, {06711, 0711}, {01644, 0644}};
  fs::create_directories(tmp / "copies");
  for (const auto& [mode, copied] : modes) {
    SCOPED_TRACE(fmt::format("{:o}", mode));
    const auto source = tmp / fmt::format("tool-{:o}", mode);
    write_file(source, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(source.c_str(), mode), 0);
    ASSERT_EQ(ipc.value("fs_copy_file", {{"srcPath", source.string()}, {"destDir", p("copies")}}),
              (tmp / "copies" / source.filename()).string());
    EXPECT_EQ(mode_of(tmp / "copies" / source.filename()), copied);
    EXPECT_EQ(mode_of(source), mode);
  }
}

// Only a file's data is read and written: a sparse file's copy takes the
// room of its data, not of the size it states, and reads the same.
TEST_F(FileOps, CopyKeepsHolesAsHoles) {
  constexpr off_t kMiB = off_t{1} << 20;
  struct Case {
    std::string name;
    off_t size;
    std::vector<std::pair<off_t, std::string>> data;  // offset, bytes
  };
  const std::string block(256 * 1024, 'd');
  const Case cases[] = {
      {"holes between data.bin", 1024 * kMiB, {{0, "head"}, {512 * kMiB, block}, {1024 * kMiB - 5, "tail!"}}},
      {"a hole at the end.bin", 1024 * kMiB, {{300 * kMiB, block}}},
      {"only a hole.bin", 64 * kMiB, {}},
      {"no hole.bin", 3 * 256 * 1024, {{0, block + block + block}}},
      {"empty.bin", 0, {}},
  };
  const auto allocated = [](const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<off_t>(st.st_blocks) * 512;
  };
  fs::create_directories(tmp / "copies");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = tmp / c.name;
    {
      const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
      ASSERT_GE(fd, 0);
      for (const auto& [at, bytes] : c.data) ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
      ASSERT_EQ(::ftruncate(fd, c.size), 0);
      ::close(fd);
    }
    const auto copy = tmp / "copies" / c.name;
    ASSERT_EQ(ipc.value("fs_copy_file", {{"srcPath", source.string()}, {"destDir", p("copies")}}), copy.string());
    EXPECT_EQ(static_cast<off_t>(fs::file_size(copy)), c.size);
    EXPECT_EQ(mode_of(copy), 0640u);
    EXPECT_LE(allocated(copy), allocated(source) + kMiB) << "holes were written out as data";
    const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const auto& [at, bytes] : c.data) {
      std::string read(bytes.size(), '\0');
      ASSERT_EQ(::pread(fd, read.data(), read.size(), at), static_cast<ssize_t>(read.size()));
      EXPECT_TRUE(read == bytes) << "the data at " << at << " differs";
    }
    // A hole reads as zeros.
    if (c.size > 4 * kMiB) {
      char zeros[16] = {};
      char hole[16];
      ASSERT_EQ(::pread(fd, hole, sizeof hole, 2 * kMiB), static_cast<ssize_t>(sizeof hole));
      EXPECT_EQ(std::string(hole, sizeof hole), std::string(zeros, sizeof zeros));
    }
    ::close(fd);
    fs::remove(source);
    fs::remove(copy);
  }
}

TEST_F(FileOps, CopyRefusals) {
  write_file(tmp / "full/report.pdf", "");
  for (int n = 1; n <= 999; ++n) write_file(tmp / fmt::format("full/report ({}).pdf", n), "");
  fs::create_directories(tmp / "dir");
  EXPECT_EQ(ipc.value("fs_copy_file", {{"srcPath", p("full/report.pdf")}, {"destDir", p("full")}}),
            "error: Could not create a unique destination file name");
  EXPECT_EQ(ipc.value("fs_copy_file", {{"srcPath", p("dir")}, {"destDir", p("full")}}),
            "error: Source file does not exist");
  EXPECT_EQ(ipc.value("fs_copy_file", {{"srcPath", p("full/report.pdf")}, {"destDir", p("full/report.pdf")}}),
            "error: Destination is not a directory");
}

TEST_F(FileOps, CreateDeleteAndRename) {
  EXPECT_EQ(ipc.value("fs_create_folder", {{"parentPath", p("")}, {"name", " \t "}}), "error: Folder name is required");
  EXPECT_TRUE(ipc.value("fs_create_folder", {{"parentPath", p("")}, {"name", "  a/b \u3000"}}).is_null());
  EXPECT_TRUE(fs::is_directory(tmp / "a/b"));
  EXPECT_TRUE(ipc.value("fs_create_folder", {{"parentPath", p("")}, {"name", "a"}}).is_null());

  write_file(tmp / "a/b/f.txt", "f");
  EXPECT_EQ(ipc.value("fs_rename_item", {{"path", p("a/b/f.txt")}, {"newName", "  g.txt "}}), p("a/b/g.txt"));
  EXPECT_EQ(read_file(tmp / "a/b/g.txt"), "f");
  const std::pair<std::string, std::string> refusals[] = {
      {"   ", "error: Name cannot be empty"},
      {"x\\y", "error: Name cannot contain path separators"},
      {"x/y", "error: Name cannot contain path separators"},
      {"g.txt", "error: \"g.txt\" already exists"},
      {".", "error: \".\" cannot be used as a name"},
      {" .. ", "error: \"..\" cannot be used as a name"},
  };
  for (const auto& [name, expected] : refusals)
    EXPECT_EQ(ipc.value("fs_rename_item", {{"path", p("a/b/g.txt")}, {"newName", name}}), expected) << name;
  EXPECT_EQ(ipc.value("fs_rename_item", {{"path", p("nope")}, {"newName", "x"}}), "error: Item does not exist");
  EXPECT_EQ(ipc.value("fs_rename_item", {{"path", "/"}, {"newName", "x"}}), "error: Cannot determine parent directory");

  // Deleting a link to a folder removes the link only.
  fs::create_directory_symlink(tmp / "a", tmp / "a-link");
  EXPECT_TRUE(ipc.value("fs_delete_item", {{"path", p("a-link")}}).is_null());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "a-link")));
  EXPECT_EQ(read_file(tmp / "a/b/g.txt"), "f");
  EXPECT_TRUE(ipc.value("fs_delete_item", {{"path", p("a")}}).is_null());
  EXPECT_FALSE(fs::exists(tmp / "a"));
  EXPECT_TRUE(ipc.value("fs_delete_item", {{"path", p("a")}}).is_null());
}

// A link that leads nowhere is an item like any other for the commands
// that act on an item itself: a delete, rename or move takes the link, and
// where the name it would take is taken, it is refused and stays.
TEST_F(FileOps, ADanglingLinkIsDeletedRenamedAndMovedItself) {
  fs::create_directories(tmp / "d");
  fs::create_directories(tmp / "dest");
  write_file(tmp / "d/taken", "t");
  write_file(tmp / "dest/held", "h");
  auto dangling = [&](const std::string& rel) {
    fs::remove(tmp / rel);
    fs::create_symlink(tmp / "nowhere", tmp / rel);
  };
  struct Row {
    std::string command;
    json args;
    json answer;
    std::string link_after;  // where the link is afterwards, "" for nowhere
  };
  const Row rows[] = {
      {"fs_rename_item", {{"path", p("d/a")}, {"newName", "b"}}, p("d/b"), "d/b"},
      {"fs_rename_item", {{"path", p("d/a")}, {"newName", "taken"}}, "error: \"taken\" already exists", "d/a"},
      {"fs_move_item", {{"srcPath", p("d/a")}, {"destDir", p("dest")}}, p("dest/a"), "dest/a"},
      {"fs_move_item", {{"srcPath", p("d/held")}, {"destDir", p("dest")}}, "error: \"held\" already exists in destination",
       "d/held"},
      {"fs_delete_item", {{"path", p("d/a")}}, nullptr, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + " " + row.args.dump());
    const std::string source = row.args.contains("path") ? rel_of(row.args["path"].get<std::string>())
                                                   : rel_of(row.args["srcPath"].get<std::string>());
    dangling(source);
    EXPECT_EQ(ipc.value(row.command, row.args), row.answer);
    if (row.link_after.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / source)));
    } else {
      EXPECT_TRUE(fs::is_symlink(tmp / row.link_after));
      EXPECT_EQ(fs::read_symlink(tmp / row.link_after), tmp / "nowhere");
      if (row.link_after != source) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / source)));
      }
      fs::remove(tmp / row.link_after);
    }
  }
  EXPECT_EQ(read_file(tmp / "d/taken"), "t");
  EXPECT_EQ(read_file(tmp / "dest/held"), "h");
}

// Trees deeper than the open-file limit and than any path: deleted whole,
// the links inside removed as links, their targets kept.
TEST_F(FileOps, DeleteRemovesTreesOfAnyDepth) {
  TempDir tmp{"korv-deep", deep_tree_parent()};
  write_file(tmp / "outside.txt", "kept");
  const std::size_t depths[] = {1500, 100000};
  for (std::size_t depth : depths) {
    SCOPED_TRACE(depth);
    const fs::path root = tmp / "deep";
    fs::create_directory(root);
    make_chain(root, depth, "d", [&](int fd, std::size_t level) {
      if (level % 500 == 0 || level == depth) write_file_at(fd, "f", "x");
      if (level == depth / 2) ::symlinkat((tmp / "outside.txt").c_str(), fd, "link");
    });
    const std::string report = in_child([&]() -> std::string {
      rlimit limit{1024, 1024};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
      auto r = file_browser::fs_delete_item(root.string());
      return r ? "" : r.error();
    });
    EXPECT_EQ(report, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_EQ(read_file(tmp / "outside.txt"), "kept");
    EXPECT_TRUE(remove_deep(root));
  }
}

TEST_F(FileOps, MoveRenamesAndRefusesAMoveIntoItself) {
  write_file(tmp / "src/tree/inner/x.txt", "x");
  fs::create_directories(tmp / "dest");
  EXPECT_EQ(ipc.value("fs_move_item", {{"srcPath", p("src/tree")}, {"destDir", p("src")}}),
            "error: \"tree\" already exists in destination");
  for (auto inside : {"src/tree", "src/tree/inner"})
    EXPECT_EQ(ipc.value("fs_move_item", {{"srcPath", p("src/tree")}, {"destDir", p(inside)}}),
              "error: Cannot move a folder into itself")
        << inside;
  EXPECT_EQ(read_file(tmp / "src/tree/inner/x.txt"), "x");
  EXPECT_EQ(ipc.value("fs_move_item", {{"srcPath", p("src/missing")}, {"destDir", p("dest")}}),
            "error: Source does not exist");
  EXPECT_EQ(ipc.value("fs_move_item", {{"srcPath", p("src/tree")}, {"destDir", p("src/tree/inner/x.txt")}}),
            "error: Destination is not a directory");

  EXPECT_EQ(ipc.value("fs_move_item", {{"srcPath", p("src/tree/")}, {"destDir", p("dest")}}), p("dest/tree"));
  EXPECT_EQ(read_file(tmp / "dest/tree/inner/x.txt"), "x");
  EXPECT_FALSE(fs::exists(tmp / "src/tree"));

  // A link to a folder moves as a link, even into the folder it names.
  fs::create_directory_symlink(tmp / "dest/tree", tmp / "src/tree-link");
  EXPECT_EQ(ipc.value("fs_move_item", {{"srcPath", p("src/tree-link")}, {"destDir", p("dest/tree")}}),
            p("dest/tree/tree-link"));
  EXPECT_TRUE(fs::is_symlink(tmp / "dest/tree/tree-link"));
}

TEST_F(FileOps, MoveAcrossFileSystemsCopiesThenRemovesTheSource) {
  const fs::path shm = "/dev/shm";
  struct stat a {}, b {};
  if (::stat(shm.c_str(), &b) != 0 || ::stat(tmp.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  // Removed however the test ends.
  const TempDir other_fs{"korv-fileops-other", shm};
  const fs::path dest = other_fs.path();
  write_file(tmp / "tree/sub/a.txt", "A");
  write_file(tmp / "tree/b.txt", "B");
  write_file(tmp / "single.txt", "S");
  ::chmod((tmp / "single.txt").c_str(), 0600);
  EXPECT_EQ(ipc.value("fs_move_item", {{"srcPath", p("tree")}, {"destDir", dest.string()}}), (dest / "tree").string());
  EXPECT_EQ(read_file(dest / "tree/sub/a.txt"), "A");
  EXPECT_EQ(read_file(dest / "tree/b.txt"), "B");
  EXPECT_FALSE(fs::exists(tmp / "tree"));
  EXPECT_EQ(ipc.value("fs_move_item", {{"srcPath", p("single.txt")}, {"destDir", dest.string()}}),
            (dest / "single.txt").string());
  EXPECT_EQ(mode_of(dest / "single.txt"), 0600u);
  EXPECT_FALSE(fs::exists(tmp / "single.txt"));
}

// Folder moves onto a tmpfs mounted in a folder of the test: another file
// system, and with a small size a real full disk.
class FolderMoveAcrossFileSystems : public FileOps {
 protected:
  ~FolderMoveAcrossFileSystems() override {
    if (mounted_) ::umount2(other_.c_str(), MNT_DETACH);
  }
  // The mounted folder, or "" (with the reason in `why_not`) where mounting
  // is not permitted.
  std::string mount_other(const char* size) {
    other_ = tmp / "other";
    fs::create_directories(other_);
    const std::string options = fmt::format("size={},mode=0755", size);
    mounted_ = ::mount("tmpfs", other_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) why_not = fmt::format("cannot mount a tmpfs here: {}", std::strerror(errno));
    return mounted_ ? other_.string() : "";
  }
  std::string why_not;

 private:
  fs::path other_;
  bool mounted_ = false;
};

TEST_F(FolderMoveAcrossFileSystems, AFailedMoveLeavesNoTargetAndNamesTheFullDisk) {
  const auto dest = mount_other("1m");
  if (dest.empty()) GTEST_SKIP() << why_not;
  // The small files fit; the big one fills the disk part way through.
  write_file(tmp / "tree/a.txt", "A");
  write_file(tmp / "tree/sub/b.txt", "B");
  const std::string big(3 << 20, 'x');
  write_file(tmp / "tree/sub/big.bin", big);
  write_file(tmp / "single.bin", big);
  for (const char* name : {"tree", "single.bin"}) {
    SCOPED_TRACE(name);
    const auto moved = ipc.value("fs_move_item", {{"srcPath", p(name)}, {"destDir", dest}});
    ASSERT_TRUE(moved.is_string());
    const auto text = moved.get<std::string>();
    EXPECT_TRUE(text.starts_with("error: Move failed: ") && text.ends_with(": No space left on device")) << text;
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(dest) / name)));
  }
  EXPECT_TRUE(fs::is_empty(dest)) << "a part of the copy was left on the disk";
  EXPECT_EQ(read_file(tmp / "tree/a.txt"), "A");
  EXPECT_EQ(read_file(tmp / "tree/sub/b.txt"), "B");
  EXPECT_TRUE(read_file(tmp / "tree/sub/big.bin") == big);
  EXPECT_TRUE(read_file(tmp / "single.bin") == big);
}

// A file that holds no data (a named pipe, a socket, a device) cannot be
// copied: the move says so, naming it, and leaves the folder where it was.
TEST_F(FolderMoveAcrossFileSystems, AFileThatHoldsNoDataFailsTheMoveNamingItsKind) {
  const auto dest = mount_other("16m");
  if (dest.empty()) GTEST_SKIP() << why_not;
  struct Row {
    const char* kind;  // nullptr: a plain file, which moves
    std::function<bool(const fs::path&)> make;
  };
  const Row rows[] = {
      {"a named pipe", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0600) == 0; }},
      {"a socket",
       [](const fs::path& at) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
         std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
         const bool bound = fd >= 0 && at.native().size() < sizeof address.sun_path &&
                            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
         if (fd >= 0) ::close(fd);
         return bound;
       }},
      {"a character device", [](const fs::path& at) { return ::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; }},
      {nullptr, [](const fs::path& at) {
         write_file(at, "data");
         return true;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind ? row.kind : "a plain file");
    fs::remove_all(tmp / "tree");
    write_file(tmp / "tree/a.txt", "A");
    const fs::path special = tmp / "tree/sub/special";
    fs::create_directories(special.parent_path());
    if (!row.make(special)) {
      ADD_FAILURE() << "cannot make it here: " << std::strerror(errno);
      continue;
    }
    const auto moved = ipc.value("fs_move_item", {{"srcPath", p("tree")}, {"destDir", dest}});
    if (!row.kind) {
      EXPECT_EQ(moved, dest + "/tree");
      EXPECT_EQ(read_file(fs::path(dest) / "tree/sub/special"), "data");
      continue;
    }
    const auto refused = fmt::format("error: Move failed: {} is {}, which cannot be copied", special.string(), row.kind);
    EXPECT_EQ(moved, refused);
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(dest) / "tree")));
    // The same item moved alone.
    EXPECT_EQ(ipc.value("fs_move_item", {{"srcPath", special.string()}, {"destDir", dest}}), refused);
    EXPECT_TRUE(fs::is_empty(dest));
    EXPECT_EQ(read_file(tmp / "tree/a.txt"), "A");
    EXPECT_TRUE(fs::exists(fs::symlink_status(special)));
  }
}

// A 1 GiB sparse file moves onto a 64 MiB disk: only its data is written.
TEST_F(FolderMoveAcrossFileSystems, SparseFilesKeepTheirHoles) {
  const auto dest = mount_other("64m");
  if (dest.empty()) GTEST_SKIP() << why_not;
  constexpr off_t kGiB = off_t{1} << 30;
  const std::pair<off_t, std::string> data[] = {{0, "head"}, {kGiB / 2, std::string(64 * 1024, 'd')}, {kGiB - 5, "tail!"}};
  write_file(tmp / "tree/deeper/kept.txt", "kept");
  {
    const int fd = ::open((tmp / "tree/deeper/sparse.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    for (const auto& [at, bytes] : data) ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  ASSERT_EQ(ipc.value("fs_move_item", {{"srcPath", p("tree")}, {"destDir", dest}}), dest + "/tree");
  const fs::path moved = fs::path(dest) / "tree/deeper/sparse.bin";
  struct stat st {};
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kGiB);
  EXPECT_LE(static_cast<off_t>(st.st_blocks) * 512, off_t{1} << 20) << "holes were written out as data";
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const int fd = ::open(moved.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const auto& [at, bytes] : data) {
    std::string read(bytes.size(), '\0');
    ASSERT_EQ(::pread(fd, read.data(), read.size(), at), static_cast<ssize_t>(read.size()));
    EXPECT_TRUE(read == bytes) << "the data at " << at << " differs";
  }
  ::close(fd);
  EXPECT_EQ(read_file(fs::path(dest) / "tree/deeper/kept.txt"), "kept");
  EXPECT_FALSE(fs::exists(tmp / "tree"));
}

// A second move of a folder while the first is making its copy is refused
// and leaves the first to finish whole.
TEST_F(FolderMoveAcrossFileSystems, ASecondMoveWhileOneIsCopyingIsRefused) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the hold at mkdirat is written for x86-64";
#else
  const auto dest = mount_other("16m");
  if (dest.empty()) GTEST_SKIP() << why_not;
  write_file(tmp / "tree/a.txt", "A");
  write_file(tmp / "tree/sub/b.txt", "B");
  // Held where the move makes its copy in the destination, whatever else
  // the road makes before (the save record's folders).
  MkdiratHold hold([](const greg_t* regs) {
    return std::string_view(MkdiratHold::name_of(regs)).starts_with(".korv-move-");
  });
  Result<std::string> first = fail("not run");
  std::jthread mover([&] {
    if (MkdiratHold::arm()) first = file_browser::fs_move_item(p("tree"), dest);
    else first = fail("cannot arm the hold: {}", std::strerror(errno));
    hold.done();
  });
  // The first move has passed its checks and is about to make its copy.
  if (!hold.wait_held()) {
    mover.join();
    FAIL() << "the first move made no copy of the folder: " << (first ? *first : first.error());
  }
  EXPECT_EQ(ipc.value("fs_move_item", {{"srcPath", p("tree")}, {"destDir", dest}}),
            "error: \"tree\" is already being moved");
  // The same item under another spelling of its path is the same item.
  EXPECT_EQ(ipc.value("fs_move_item", {{"srcPath", p("./tree/")}, {"destDir", p("other/..")}}),
            "error: \"tree\" is already being moved");
  hold.release();
  mover.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, dest + "/tree");
  EXPECT_EQ(read_file(fs::path(dest) / "tree/a.txt"), "A");
  EXPECT_EQ(read_file(fs::path(dest) / "tree/sub/b.txt"), "B");
  EXPECT_FALSE(fs::exists(tmp / "tree"));
#endif
}

// Moves of one folder started together: one moves it whole, every other
// fails with a clear text, and nothing is copied twice or half.
TEST_F(FolderMoveAcrossFileSystems, MovesOfOneFolderAtOnceMoveItOnce) {
  const auto dest = mount_other("64m");
  if (dest.empty()) GTEST_SKIP() << why_not;
  constexpr int kFolders = 10, kFiles = 30, kMoves = 8;
  for (int d = 0; d < kFolders; ++d)
    for (int f = 0; f < kFiles; ++f) write_file(tmp / fmt::format("tree/d{}/f{}.txt", d, f), std::string(2048, 'a' + f % 26));
  std::latch start(kMoves);
  std::vector<Result<std::string>> answers(kMoves);
  {
    std::vector<std::jthread> moves;
    for (int i = 0; i < kMoves; ++i)
      moves.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = file_browser::fs_move_item(p("tree"), dest);
      });
  }
  int moved = 0;
  for (const auto& answer : answers) {
    if (answer) {
      ++moved;
      EXPECT_EQ(*answer, dest + "/tree");
    } else {
      EXPECT_TRUE(answer.error() == "\"tree\" is already being moved" || answer.error() == "Source does not exist")
          << answer.error();
    }
  }
  EXPECT_EQ(moved, 1);
  EXPECT_FALSE(fs::exists(tmp / "tree"));
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(dest) / "tree"))
    if (e.is_regular_file()) {
      ++files;
      EXPECT_EQ(fs::file_size(e.path()), 2048u) << e.path();
    }
  EXPECT_EQ(files, kFolders * kFiles);
}

// A move killed part-way through its copy leaves nothing under the item's
// name, the next start removes the part it copied, and the move made again
// brings every byte.
TEST_F(FolderMoveAcrossFileSystems, AMoveKilledPartWayLeavesNoPartUnderItsName) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the kill at a copy step is written for x86-64";
#else
  const auto dest = mount_other("16m");
  if (dest.empty()) GTEST_SKIP() << why_not;
  const fs::path data = tmp / "home/.korv";
  fs::create_directories(data);
  data::ScopedHomeFolder home(tmp / "home");
  const std::string big(3'000'000, 'b');
  write_file(tmp / "big/a.txt", "A");
  write_file(tmp / "big/b.bin", big);
  write_file(tmp / "big/sub/c.txt", "C");
  write_file(tmp / "single.bin", big);
  struct Row {
    const char* name;
    CopyStep step;
    int nth;
    bool empty_copy_unnoted = false;  // the kill leaves the copy made, empty, not yet noted as made
  } rows[] = {
      {"big", CopyStep::NewFile, 2},      // while the second file is being made
      {"big", CopyStep::DataWrite, 2},    // in the middle of the big file's data
      {"single.bin", CopyStep::DataWrite, 3},
      // The record's third entry: its folder, the copy's name, then the copy
      // made, which the kill keeps from it.
      {"single.bin", CopyStep::Write, 3, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} killed at call {} of step {}", row.name, row.nth, static_cast<int>(row.step)));
    const std::string report = in_child([&]() -> std::string {
      if (!die_at(row.step, row.nth)) return "cannot arm the kill";
      auto moved = file_browser::fs_move_item(p(row.name), dest);
      return moved ? "the move ended before the kill: " + *moved : "the move failed before the kill: " + moved.error();
    });
    ASSERT_TRUE(report.ends_with("[child ended abnormally: 9]")) << report;
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(dest) / row.name))) << "a part of the copy took the item's name";
    if (row.empty_copy_unnoted) {
      const auto left = entry_names(dest);
      ASSERT_EQ(left.size(), 1u);
      ASSERT_TRUE(left.begin()->starts_with(".korv-move-")) << *left.begin();
      ASSERT_EQ(fs::file_size(fs::path(dest) / *left.begin()), 0u);
      bool noted = false;
      for (const auto& record : entry_names(data / "pending-saves"))
        for (const auto& e : data::save_record::decode(read_file(data / "pending-saves" / record)))
          noted = noted || e.kind == data::save_record::Kind::Made;
      ASSERT_FALSE(noted) << "the kill came after the copy was noted";
    }
    data::remove_stale_pending_saves(data);
    EXPECT_TRUE(fs::is_empty(dest)) << "the killed move's copy stayed after the next start";
    EXPECT_TRUE(!fs::exists(data / "pending-saves") || fs::is_empty(data / "pending-saves"));
  }
  // Nothing of the source was lost, and the move made again brings it all.
  for (const char* name : {"big", "single.bin"})
    EXPECT_EQ(ipc.value("fs_move_item", {{"srcPath", p(name)}, {"destDir", dest}}), dest + "/" + name);
  EXPECT_EQ(read_file(fs::path(dest) / "big/a.txt"), "A");
  EXPECT_TRUE(read_file(fs::path(dest) / "big/b.bin") == big);
  EXPECT_EQ(read_file(fs::path(dest) / "big/sub/c.txt"), "C");
  EXPECT_TRUE(read_file(fs::path(dest) / "single.bin") == big);
  EXPECT_FALSE(fs::exists(tmp / "big"));
  EXPECT_FALSE(fs::exists(tmp / "single.bin"));
#endif
}

// A folder moved to another file system keeps its folders' permission bits
// (set once their content is in, so a 0500 folder is still filled), as a
// move within one file system does; files keep theirs.
TEST_F(FolderMoveAcrossFileSystems, AMovedTreeKeepsItsFoldersBits) {
  const auto dest = mount_other("16m");
  if (dest.empty()) GTEST_SKIP() << why_not;
  const std::vector<std::pair<std::string, mode_t>> folders = {
      {"tree", 0755}, {"tree/shared", 0750}, {"tree/ro", 0500}, {"tree/deep", 0711}, {"tree/deep/x", 0700}};
  write_file(tmp / "tree/shared/a.txt", "A");
  write_file(tmp / "tree/ro/b.txt", "B");
  write_file(tmp / "tree/deep/x/c.txt", "C");
  ::chmod((tmp / "tree/shared/a.txt").c_str(), 0640);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) ASSERT_EQ(::chmod((tmp / it->first).c_str(), it->second), 0);
  ASSERT_EQ(ipc.value("fs_move_item", {{"srcPath", p("tree")}, {"destDir", dest}}), dest + "/tree");
  for (const auto& [name, mode] : folders) EXPECT_EQ(mode_of(fs::path(dest) / name), mode) << name;
  EXPECT_EQ(mode_of(fs::path(dest) / "tree/shared/a.txt"), 0640u);
  EXPECT_EQ(read_file(fs::path(dest) / "tree/ro/b.txt"), "B");
  EXPECT_EQ(read_file(fs::path(dest) / "tree/deep/x/c.txt"), "C");
  EXPECT_FALSE(fs::exists(tmp / "tree"));
}

// A link moved to another file system is moved as the link itself, as a
// rename would: what it names stays where it is, untouched.
TEST_F(FolderMoveAcrossFileSystems, ALinkMovesAsTheLinkItself) {
  const auto dest = mount_other("16m");
  if (dest.empty()) GTEST_SKIP() << why_not;
  write_file(tmp / "tree/a.txt", "A");
  write_file(tmp / "file.txt", "F");
  const struct Row {
    const char* name;
    std::string to;
  } rows[] = {{"to-folder", (tmp / "tree").string()}, {"to-file", "file.txt"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(::symlink(row.to.c_str(), (tmp / row.name).c_str()), 0);
    ASSERT_EQ(ipc.value("fs_move_item", {{"srcPath", p(row.name)}, {"destDir", dest}}), dest + "/" + row.name);
    const fs::path moved = fs::path(dest) / row.name;
    EXPECT_TRUE(fs::is_symlink(moved));
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(moved, ec).string(), row.to);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / row.name)));
  }
  EXPECT_EQ(read_file(tmp / "tree/a.txt"), "A");
  EXPECT_EQ(read_file(tmp / "file.txt"), "F");
}

#if defined(__x86_64__)
// Another user who can rename entries of the destination (a root-owned
// 0777 folder, or a sticky folder of that user's) exchanges the move's copy
// with a link to a folder of its own while the copy is made (the move held
// at its first open of the copy, or in the middle of its files): it
// receives nothing, and the move either ends whole under the item's name or
// fails with the source where it was and nothing of the copy left.
TEST_F(FolderMoveAcrossFileSystems, ACopySwappedForALinkGivesAnotherUserNothing) {
  const auto dest = mount_other("64m");
  if (dest.empty()) GTEST_SKIP() << why_not;
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  fs::create_directories(tmp / "home/.korv");
  data::ScopedHomeFolder home(tmp / "home");  // the move's record is kept there
  constexpr std::size_t kFiles = 800;
  for (const auto& row : kSwapRows) {
    SCOPED_TRACE(row.label);
    fs::remove_all(tmp / "tree");
    for (std::size_t i = 0; i < kFiles; ++i) write_file(tmp / fmt::format("tree/d{}/f{}.txt", i % 8, i), std::string(4096, 'p'));
    ::chmod((tmp / "tree").c_str(), 0700);
    const fs::path share = fs::path(dest) / "share";
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // the other user reaches the share
    fs::remove_all(share);
    fs::create_directory(share);
    ASSERT_EQ(::chmod(share.c_str(), row.mode), 0);
    ASSERT_EQ(::chown(share.c_str(), row.owner, row.owner), 0);
    auto swapper = NameSwapper::start(share, ".korv-move-", 1);
    ASSERT_TRUE(swapper) << swapper.error();
    // Under way: past a hundred of the copy's files (each file's source and
    // copy are opened).
    const std::string moved = in_child_held_at_openat(
        row.under_way ? ".txt" : ".korv-move-", row.under_way ? 300 : 1, [&] { swapper->swap(); },
        [&]() -> std::string {
          auto answer = file_browser::fs_move_item(p("tree"), share.string());
          return answer ? *answer : "error: " + answer.error();
        });
    EXPECT_TRUE(swapper->swapped()) << "the other user never swapped the copy";
    EXPECT_EQ(files_below(swapper->thief()), 0u) << "the other user's folder received files of the copy";
    if (moved == (share / "tree").string()) {
      EXPECT_EQ(files_below(share / "tree"), kFiles);
      EXPECT_FALSE(fs::exists(tmp / "tree"));
    } else {
      EXPECT_TRUE(moved.starts_with("error: Move failed: ")) << moved;
      EXPECT_FALSE(fs::exists(fs::symlink_status(share / "tree")));
      EXPECT_EQ(files_below(tmp / "tree"), kFiles) << "the source is not whole";
      EXPECT_EQ(files_below(share), 0u) << "a part of the copy was left";
    }
  }
}
#endif

#if defined(__x86_64__)
// A copy that another user renamed away once it was whole (the move held at
// the flush before its rename): the move gives it up, empties it through
// the descriptor that still holds it (a file cut to nothing, a folder
// emptied of what the move made) and names where it is left.
TEST_F(FolderMoveAcrossFileSystems, ACopyGivenUpIsEmptiedAndTheAnswerNamesWhereItIsLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  const auto dest = mount_other("32m");
  if (dest.empty()) GTEST_SKIP() << why_not;
  const fs::path share = fs::path(dest) / "share";
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // the other user reaches the share
  const std::string big(1 << 20, 's');
  for (const char* item : {"single.bin", "tree"}) {
    SCOPED_TRACE(item);
    SyscallHold hold([](const greg_t*) -> long {
      ::sync();
      return 0;
    });
    fs::remove_all(share);
    owned_folder(share, kRoot, 0777);
    if (item == std::string_view("tree")) {
      for (int i = 0; i < 4; ++i) write_file(tmp / fmt::format("tree/sub/t{}.bin", i), big);
    } else {
      write_file(tmp / item, big);
    }
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t mover = ::fork();
    if (mover == 0) {
      if (!SyscallHold::arm(__NR_syncfs)) ::_exit(2);
      auto moved = file_browser::fs_move_item(p(item), share.string());
      const std::string text = moved ? *moved : "error: " + moved.error();
      (void)!::write(answer[1], text.data(), text.size());
      hold.done();
      ::_exit(0);
    }
    ::close(answer[1]);
    ASSERT_TRUE(hold.wait_held()) << "the move never flushed its copy";
    fs::path copy;
    for (const auto& e : fs::directory_iterator(share))
      if (e.path().filename().string().starts_with(".korv-move-")) copy = e.path();
    const fs::path taken = share / "taken";
    const std::string renamed = in_child([&]() -> std::string {
      if (!become_user()) return "cannot become the other user";
      return ::rename(copy.c_str(), taken.c_str()) == 0 ? "" : "rename failed";
    });
    hold.release();
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(answer[0]);
    ::waitpid(mover, nullptr, 0);
    ASSERT_EQ(renamed, "");
    EXPECT_TRUE(text.starts_with("error: Move failed: ")) << text;
    EXPECT_NE(text.find("the copy, emptied, is left at " + taken.string()), std::string::npos) << text;
    if (item == std::string_view("tree")) {
      EXPECT_EQ(files_below(taken), 0u) << "the other user can read the copy";
    } else {
      EXPECT_EQ(fs::file_size(taken), 0u) << "the other user can read the copy";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(share / item)));
    EXPECT_TRUE(fs::exists(tmp / item)) << "the source went";
  }
}
#endif

TEST(FileNames, StemAndExtension) {
  struct Case {
    std::string name, stem;
    std::optional<std::string> ext;
  };
  const Case cases[] = {{"a.txt", "a", "txt"}, {"archive.tar.gz", "archive.tar", "gz"}, {".env", ".env", std::nullopt},
                        {"memo.", "memo", ""},  {"plain", "plain", std::nullopt},      {".a.b", ".a", "b"}};
  for (const auto& c : cases) {
    auto parts = file_browser::split_name(c.name);
    EXPECT_EQ(parts.stem, c.stem) << c.name;
    EXPECT_EQ(parts.extension, c.ext) << c.name;
  }
}

}  // namespace
}  // namespace korv::test
