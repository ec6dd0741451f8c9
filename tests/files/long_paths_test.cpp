// Paths past 4,096 bytes, which the saves reach by walking a part at a time:
// every other file command reaches what a save made there. And a path whose
// last part ends in "/" names a folder: no save makes or writes a file there.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "files/file_ops.hpp"
#include "files/listing.hpp"
#include "support/child_run.hpp"
#include "support/deep_tree.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

Bytes bytes_of(const std::string& text) { return Bytes{std::vector<std::uint8_t>(text.begin(), text.end())}; }

template <typename T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

std::vector<std::string> names_of(const std::vector<file_browser::FsEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

class LongPaths : public ::testing::Test {
 protected:
  // 20 folders of 240 bytes below the temporary folder: about 4,900 bytes.
  static std::string deep_below(const fs::path& root) {
    std::string path = root.string();
    for (int i = 0; i < 20; ++i) path += "/" + std::string(240, static_cast<char>('a' + i));
    return path;
  }
  // The files below the temporary folder (read by descriptors), by relative path.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (auto& [rel, file] : read_tree(tmp.path())) out[rel] = file.content;
    return out;
  }
  std::string rel(const std::string& path) const { return path.substr(tmp.path().string().size() + 1); }

  TempDir tmp{"korv-long-paths"};
  const std::string deep = deep_below(tmp.path());
  const std::string short_dir = (tmp / "short").string();
};

// The saves make the folders and files; each command after them reaches
// them, one after another, and says what it did.
TEST_F(LongPaths, EveryCommandReachesWhatTheSavesMadePastPathMax) {
  ASSERT_GT(deep.size(), 4096u);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "body";
  ASSERT_EQ(error_of(file_browser::fs_write_binary_file(deep + "/a.txt", bytes_of("alpha"))), "");
  ASSERT_EQ(error_of(file_browser::fs_write_text_file(deep + "/b.txt", "bravo")), "");
  ASSERT_EQ(error_of(file_browser::fs_write_binary_file(deep + "/p.png", bytes_of(png))), "");
  ASSERT_EQ(error_of(file_browser::fs_write_binary_file(short_dir + "/s.txt", bytes_of("short"))), "");
  ASSERT_EQ(files()[rel(deep + "/b.txt")], "bravo");

  struct Row {
    std::string command;
    std::function<std::string()> run;  // "" when the command answered as it should
    std::function<bool()> done;        // what it did is there
  };
  const std::vector<Row> rows = {
      {"fs_read_text_file",
       [&] {
         auto text = file_browser::fs_read_text_file(deep + "/b.txt");
         return text ? (*text == "bravo" ? "" : "read " + *text) : text.error();
       },
       [] { return true; }},
      {"fs_read_image_data_url",
       [&] {
         auto url = file_browser::fs_read_image_data_url(deep + "/p.png");
         return url ? (*url == "data:image/png;base64,iVBORw0KGgpib2R5" ? "" : *url) : url.error();
       },
       [] { return true; }},
      {"fs_list_dir",
       [&] {
         auto listed = file_browser::fs_list_dir(deep);
         if (!listed) return listed.error();
         const auto names = names_of(*listed);
         return names == std::vector<std::string>{"a.txt", "b.txt", "p.png"} ? "" : fmt::format("{}", names);
       },
       [] { return true; }},
      {"fs_search",
       [&] {
         const auto found = file_browser::fs_search(tmp.path().string(), "b.t");
         if (found.size() != 1 || found[0].path != deep + "/b.txt") return fmt::format("{}", names_of(found));
         const auto below = file_browser::fs_search(deep, "");
         return names_of(below) == std::vector<std::string>{"a.txt", "b.txt", "p.png"}
                    ? ""
                    : fmt::format("{}", names_of(below));
       },
       [] { return true; }},
      {"fs_copy_file from there",
       [&] { return error_of(file_browser::fs_copy_file(deep + "/b.txt", short_dir)); },
       [&] { return files()["short/b.txt"] == "bravo"; }},
      {"fs_copy_file into it",
       [&] { return error_of(file_browser::fs_copy_file(short_dir + "/s.txt", deep)); },
       [&] { return files()[rel(deep + "/s.txt")] == "short"; }},
      {"fs_rename_item",
       [&] {
         auto renamed = file_browser::fs_rename_item(deep + "/a.txt", "renamed.txt");
         return renamed ? (*renamed == deep + "/renamed.txt" ? "" : *renamed) : renamed.error();
       },
       [&] { return files()[rel(deep + "/renamed.txt")] == "alpha" && !files().contains(rel(deep + "/a.txt")); }},
      {"fs_move_item out",
       [&] { return error_of(file_browser::fs_move_item(deep + "/renamed.txt", short_dir)); },
       [&] { return files()["short/renamed.txt"] == "alpha" && !files().contains(rel(deep + "/renamed.txt")); }},
      {"fs_move_item in",
       [&] { return error_of(file_browser::fs_move_item(short_dir + "/renamed.txt", deep)); },
       [&] { return files()[rel(deep + "/renamed.txt")] == "alpha"; }},
      {"fs_move_item of a folder into itself",
       [&] {
         auto moved = file_browser::fs_move_item(tmp.path().string() + "/" + std::string(240, 'a'), deep);
         return moved ? "moved to " + *moved : (moved.error() == "Cannot move a folder into itself" ? "" : moved.error());
       },
       [&] { return files()[rel(deep + "/renamed.txt")] == "alpha"; }},
      {"fs_delete_item of a file",
       [&] { return error_of(file_browser::fs_delete_item(deep + "/s.txt")); },
       [&] { return !files().contains(rel(deep + "/s.txt")) && files().contains(rel(deep + "/b.txt")); }},
      {"fs_delete_item of the folder",
       [&] { return error_of(file_browser::fs_delete_item(deep)); },
       [&] {
         const auto left = files();
         return std::none_of(left.begin(), left.end(), [&](const auto& f) { return f.first.starts_with(rel(deep)); });
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(row.run(), "");
    EXPECT_TRUE(row.done());
  }
  // Nothing is left below the deep folder, and the commands say so.
  for (const auto& [path, content] : files()) EXPECT_FALSE(path.starts_with(rel(deep))) << path;
  EXPECT_EQ(error_of(file_browser::fs_read_text_file(deep + "/b.txt")), "File does not exist");
  EXPECT_EQ(error_of(file_browser::fs_list_dir(deep)), "");
  EXPECT_EQ(error_of(file_browser::fs_delete_item(deep)), "");
}

// A path whose last part ends in "/" names a folder, as the kernel reads it:
// no save makes a file "x.txt" there, or writes over one.
TEST_F(LongPaths, ASaveToAPathEndingInASlashIsRefusedAsTheKernelRefusesIt) {
  const fs::path dir = tmp / "slash";
  fs::create_directories(dir / "folder");
  write_file(dir / "file.txt", "kept");
  ASSERT_EQ(error_of(file_browser::fs_write_binary_file(deep + "/made.bin", bytes_of("made"))), "");
  struct Row {
    std::string path;
    std::string text, binary;  // the two saves' answers
  };
  const Row rows[] = {
      {(dir / "new.txt").string() + "/", "Cannot write file: Is a directory", "Cannot write file: Is a directory"},
      {(dir / "file.txt").string() + "/", "Cannot write file: Not a directory", "Cannot write file: Not a directory"},
      {(dir / "file.txt").string() + "/.", "Cannot write file: Not a directory", "Cannot write file: Not a directory"},
      {(dir / "folder").string() + "/", "Path is not a file", "Path is not a file"},
      {deep + "/new.txt/", "Cannot write file: Is a directory", "Cannot write file: Is a directory"},
      // A missing folder on the way makes no difference, and none is made.
      {(dir / "e" / "f").string() + "/", "Cannot write file: Is a directory", "Cannot write file: Is a directory"},
      {(dir / "e" / "f").string() + "/.", "Cannot write file: Is a directory", "Cannot write file: Is a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.substr(row.path.size() > 60 ? row.path.size() - 60 : 0));
    EXPECT_EQ(error_of(file_browser::fs_write_text_file(row.path, "NEW")), row.text);
    EXPECT_EQ(error_of(file_browser::fs_write_binary_file(row.path, bytes_of("NEW"))), row.binary);
  }
  EXPECT_EQ(read_file(dir / "file.txt"), "kept");
  EXPECT_FALSE(fs::exists(dir / "new.txt"));
  EXPECT_FALSE(fs::exists(dir / "e"));
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"slash/file.txt", "kept"}, {rel(deep + "/made.bin"), "made"}}));
  // A read of such a path finds no file either.
  EXPECT_EQ(error_of(file_browser::fs_read_text_file((dir / "file.txt").string() + "/")), "File does not exist");
  // Without the slash, both saves write the file.
  EXPECT_EQ(error_of(file_browser::fs_write_text_file((dir / "file.txt").string(), "NEW")), "");
  EXPECT_EQ(read_file(dir / "file.txt"), "NEW");
}

// A delete answers success only where nothing is there or it removed the
// item; where the user may not even look (a folder it may not enter, played
// by nobody), or the kernel refuses the removal itself (a folder it may not
// write), it says so and the item stays. A link goes itself, whether it
// leads anywhere, nowhere or round in a loop. A path ending in "/" names a
// folder: a file there is no folder, and a folder's failure says "folder".
TEST_F(LongPaths, ADeleteSucceedsOnlyWhereNothingIsLeft) {
  const fs::path dir = tmp / "del";
  fs::create_directories(dir / "locked");
  fs::create_directories(dir / "kept" / "sub");
  write_file(dir / "file.txt", "kept");
  write_file(dir / "locked" / "inside.txt", "kept");
  write_file(dir / "kept" / "file.txt", "kept");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_symlink(dir / "loop", dir / "loop");
  fs::create_symlink(dir / "nowhere", dir / "kept" / "dangling");
  struct Row {
    std::string path;
    std::string answer;
  };
  const Row rows[] = {
      {(dir / "missing.txt").string(), ""},
      {(dir / "file.txt" / "below").string(), ""},  // a file where a folder should be
      {(dir / "dangling").string(), ""},            // leads nowhere: the link goes
      {(dir / "loop").string(), ""},                // leads round: the link goes
      {(dir / "file.txt").string() + "/", "Failed to delete folder: Not a directory"},
      {(dir / "file.txt").string() + "/.", "Failed to delete folder: Not a directory"},
      {(dir / "locked" / "inside.txt").string(), "Failed to delete file: Permission denied"},
      {(dir / "locked" / "inside").string() + "/", "Failed to delete folder: Permission denied"},
      // The kernel refuses the unlink (or rmdir) in a folder the user may not write.
      {(dir / "kept" / "file.txt").string(), "Failed to delete file: Permission denied"},
      {(dir / "kept" / "dangling").string(), "Failed to delete file: Permission denied"},
      {(dir / "kept" / "sub").string(), "Failed to delete folder: Permission denied"},
  };
  if (::geteuid() == 0) {
    ::chmod(tmp.path().c_str(), 0755);
    for (const fs::path& p : {dir, dir / "locked", dir / "locked" / "inside.txt", dir / "file.txt", dir / "kept",
                              dir / "kept" / "sub", dir / "kept" / "file.txt"})
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    for (const fs::path& p : {dir / "dangling", dir / "loop", dir / "kept" / "dangling"})
      ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
  }
  ::chmod((dir / "locked").c_str(), 0600);  // readable, not searchable
  ::chmod((dir / "kept").c_str(), 0555);    // searchable, not writable
  const std::string report = in_child([&]() -> std::string {
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      return "cannot become nobody";
    std::string wrong;
    for (const auto& row : rows)
      if (auto got = error_of(file_browser::fs_delete_item(row.path)); got != row.answer)
        wrong += row.path + ": \"" + got + "\"\n";
    return wrong;
  });
  ::chmod((dir / "locked").c_str(), 0700);
  ::chmod((dir / "kept").c_str(), 0700);
  EXPECT_EQ(report, "");
  EXPECT_EQ(read_file(dir / "locked" / "inside.txt"), "kept");
  EXPECT_EQ(read_file(dir / "file.txt"), "kept");
  EXPECT_EQ(read_file(dir / "kept" / "file.txt"), "kept");
  EXPECT_TRUE(fs::is_symlink(dir / "kept" / "dangling"));
  EXPECT_TRUE(fs::is_directory(dir / "kept" / "sub"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dangling")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "loop")));
}

}  // namespace
}  // namespace korv::test
