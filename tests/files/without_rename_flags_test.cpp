// Moves and kept copies on file systems that take no renameat2 flag, some of
// which have no hard links either (FAT, many FUSE file systems): an item
// still moves, and never over another.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/rename_at.hpp"
#include "data/unfinished_write.hpp"
#include "files/file_ops.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

struct FileSystem {
  const char* name;
  bool (*refuse)();
};

bool flags_refused() { return refuse_rename_flags(); }
bool flags_and_links_refused() { return refuse_rename_flags() && refuse_hard_links(); }

constexpr FileSystem kFileSystems[] = {{"no renameat2 flags", flags_refused},
                                       {"no renameat2 flags and no hard links", flags_and_links_refused}};

// Each kind of item onto a free name moves; onto a taken name it answers
// EEXIST and both stay as they were.
TEST(WithoutRenameFlags, AnItemMovesOntoAFreeNameAndNeverOverAnother) {
  for (const auto& system : kFileSystems) {
    for (const char* kind : {"file", "link", "folder"}) {
      SCOPED_TRACE(fmt::format("{}, a {}", system.name, kind));
      TempDir tmp{"korv-noflags"};
      const fs::path item = tmp / "item";
      if (std::string(kind) == "file") write_file(item, "mine");
      else if (std::string(kind) == "link") fs::create_symlink("somewhere", item);
      else write_file(item / "inside.txt", "mine");
      write_file(tmp / "taken", "theirs");
      const std::string report = in_child([&]() -> std::string {
        if (!system.refuse()) return "cannot refuse the calls";
        const int over = files::rename_no_replace_at(AT_FDCWD, item, AT_FDCWD, tmp / "taken");
        if (over != EEXIST) return fmt::format("onto a taken name: {}", over == 0 ? "moved" : std::strerror(over));
        const int moved = files::rename_no_replace_at(AT_FDCWD, item, AT_FDCWD, tmp / "free");
        return moved == 0 ? "" : fmt::format("onto a free name: {}", std::strerror(moved));
      });
      EXPECT_EQ(report, "");
      EXPECT_EQ(read_file(tmp / "taken"), "theirs");
      EXPECT_FALSE(fs::exists(fs::symlink_status(item)));
      EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / "free")));
    }
  }
}

// The file command moves a file between folders there too.
TEST(WithoutRenameFlags, FsMoveItemMovesAFile) {
  for (const auto& system : kFileSystems) {
    SCOPED_TRACE(system.name);
    TempDir tmp{"korv-noflags"};
    write_file(tmp / "src/a.txt", "mine");
    fs::create_directories(tmp / "dest");
    const std::string report = in_child([&]() -> std::string {
      if (!system.refuse()) return "cannot refuse the calls";
      auto moved = file_browser::fs_move_item((tmp / "src/a.txt").string(), (tmp / "dest").string());
      if (!moved) return moved.error();
      return *moved == (tmp / "dest/a.txt").string() ? "" : "answered " + *moved;
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(read_file(tmp / "dest/a.txt"), "mine");
    EXPECT_FALSE(fs::exists(tmp / "src/a.txt"));
  }
}

// A cut save's copy kept beside its file takes the first name no earlier
// kept copy has, there as anywhere.
TEST(WithoutRenameFlags, AKeptCopyOfAFileNeverReplacesAnEarlierOne) {
  for (const auto& system : kFileSystems) {
    SCOPED_TRACE(system.name);
    TempDir tmp{"korv-noflags"};
    write_file(tmp / "a.txt.recovered", "the first cut save's");
    write_file(tmp / ".a.txt.korv-copy", "the second cut save's");
    const std::string report = in_child([&]() -> std::string {
      if (!system.refuse()) return "cannot refuse the calls";
      const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const fs::path kept = data::keep_copy({}, dir, tmp.path(), ".a.txt.korv-copy", true, "a.txt");
      ::close(dir);
      return kept == tmp / "a.txt.recovered (2)" ? "" : "kept as " + kept.string();
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(read_file(tmp / "a.txt.recovered"), "the first cut save's");
    EXPECT_EQ(read_file(tmp / "a.txt.recovered (2)"), "the second cut save's");
  }
}

}  // namespace
}  // namespace korv::test
