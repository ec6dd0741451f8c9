// A save written in place and cut short, then a start that was itself killed
// while it kept the save's copy: the start after it finds the copy where the
// killed one left it and keeps it under one name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "startup/stale_temporaries.hpp"
#include "data/pending_saves.hpp"
#include "data/save_record.hpp"
#include "data/data_folder.hpp"
#include "files/file_ops.hpp"
#include "files/fs_entry.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

class KilledStarts : public ::testing::Test {
 protected:
  // `a.txt` (or `file`), with a second link so that saves write it in
  // place, saved with new content in a child killed at its truncate; then
  // another program writes it, so that a start keeps the copy. The copy's
  // path.
  fs::path cut_save_then_written() { return cut_save_then_written(this->file); }
  fs::path cut_save_then_written(const fs::path& file) {
    const fs::path copy = cut_save(file);
    std::ofstream(file, std::ios::app) << "another program's line\n";
    return copy;
  }
  // The same without the other program's write.
  fs::path cut_save(const fs::path& file) {
    fs::create_directories(folder);
    fs::create_directories(data);
    write_file(file, std::string(20'000, 'o'));
    fs::create_hard_link(file, folder / "other-name.txt");
    const auto names = entry_names(folder);
    const std::string report = in_child([&]() -> std::string {
      if (!die_at_syscall(__NR_ftruncate)) return "no filter";
      auto saved = file_browser::fs_write_text_file(file.string(), fresh);
      return saved ? "not killed" : "failed: " + saved.error();
    });
    EXPECT_NE(report.find("ended abnormally"), std::string::npos) << report;
    for (const auto& name : entry_names(folder))
      if (!names.contains(name)) return folder / name;
    ADD_FAILURE() << "no copy beside the file";
    return {};
  }

  // The next start's sweep; what it said.
  std::string start_again() {
    testing::internal::CaptureStderr();
    startup::remove_stale_temporaries(data, tmp / "no-temp");
    return testing::internal::GetCapturedStderr();
  }

  TempDir tmp{"korv-killedstart"};
  const fs::path home = tmp / "home", data = home / ".korv", folder = tmp / "docs", file = folder / "a.txt";
  const fs::path kept = folder / "a.txt.recovered";
  const std::string fresh = std::string(4'000, 'n');
  data::ScopedHomeFolder scope{home};
};

// Killed after it kept the copy as "a.txt.recovered", before the record went:
// the next start names the copy there and lets the record go. A file at the
// kept name that is not the copy whole is no kept copy of this save.
TEST_F(KilledStarts, ACopyKeptBeforeTheKillIsFoundUnderItsKeptName) {
  struct Case {
    const char* name;
    bool whole;  // the kept name holds the copy whole
  };
  for (const Case& c : {Case{"kept whole", true}, Case{"another file at the kept name", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path());
    fs::create_directories(tmp.path());
    const fs::path copy = cut_save_then_written();
    ASSERT_FALSE(copy.empty());
    fs::rename(copy, kept);  // as the killed start left it
    if (!c.whole) write_file(kept, "an earlier kept copy");
    const std::string said = start_again();
    if (c.whole) {
      EXPECT_NE(said.find(fmt::format("its new content is kept in {}\n", kept.string())), std::string::npos) << said;
      EXPECT_EQ(said.find("not found whole"), std::string::npos) << said;
      EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
    } else {
      EXPECT_NE(said.find("its new content was not found whole in " + copy.string()), std::string::npos) << said;
      EXPECT_EQ(read_file(kept), "an earlier kept copy");
    }
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_FALSE(fs::exists(folder / "a.txt.recovered (2)"));
  }
}

// Killed between the copy's new link and its old name's removal (a file
// system that takes no rename flag): the kept name is the copy itself, so
// only the old name goes; another file at the kept name still keeps it.
TEST_F(KilledStarts, ACopyLinkedAtItsKeptNameBeforeTheKillGetsNoSecondName) {
  struct Case {
    const char* name;
    bool linked;  // the kept name is a link of the copy, else an earlier kept copy
  };
  for (const Case& c : {Case{"the copy's own link", true}, Case{"an earlier kept copy", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path());
    fs::create_directories(tmp.path());
    const fs::path copy = cut_save_then_written();
    ASSERT_FALSE(copy.empty());
    if (c.linked) fs::create_hard_link(copy, kept);
    else write_file(kept, "an earlier kept copy");
    const std::string said = start_again();
    const fs::path now_at = c.linked ? kept : folder / "a.txt.recovered (2)";
    EXPECT_NE(said.find(fmt::format("its new content is kept in {}\n", now_at.string())), std::string::npos) << said;
    EXPECT_TRUE(read_file(now_at) == fresh);
    EXPECT_EQ(fs::exists(folder / "a.txt.recovered (2)"), !c.linked);
    if (!c.linked) {
      EXPECT_EQ(read_file(kept), "an earlier kept copy");
    }
    EXPECT_FALSE(fs::exists(copy)) << "the copy's old name stays";
    EXPECT_EQ(fs::hard_link_count(now_at), 1u);
    EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
  }
}

// A file another program rewrote at its old size after the kill is told as
// written since; one that begins with part of the new content over the old
// is the save's own write cut short.
TEST_F(KilledStarts, AFileRewrittenAtItsOldSizeIsToldAsWrittenSince) {
  struct Case {
    const char* name;
    std::string content;  // what the file holds at the next start, 20,000 bytes
    std::string said;
  };
  const Case cases[] = {
      {"another program's rewrite", std::string(20'000, 'x'), "(it has been written since)"},
      {"the save's write cut inside its bytes", std::string(1'000, 'n') + std::string(19'000, 'o'),
       "(its write was cut short after 1000 of its 4000 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path());
    fs::create_directories(tmp.path());
    ASSERT_FALSE(cut_save(file).empty());
    write_file(file, c.content);
    const std::string said = start_again();
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(read_file(file), c.content);
    EXPECT_TRUE(read_file(kept) == fresh);
  }
}

// A kept copy that could be moved nowhere (every rename refused) stays under
// its own name, and so does its record, so the next start keeps it again;
// one that moved lets its record go.
TEST_F(KilledStarts, ACopyMovedNowhereKeepsItsRecordForTheNextStart) {
  fs::create_directories(tmp.path());
  const fs::path copy = cut_save_then_written();
  ASSERT_FALSE(copy.empty());
  const std::string report = in_child([&]() -> std::string {
    if (!fail_syscall(__NR_renameat2, EIO) || !fail_syscall(__NR_renameat, EIO)) return "no filter";
    startup::remove_stale_temporaries(data, tmp / "no-temp");
    return "";
  });
  ASSERT_EQ(report, "");
  EXPECT_TRUE(read_file(copy) == fresh);
  EXPECT_EQ(entry_names(data / "pending-saves").size(), 1u) << "the record went";
  const std::string said = start_again();
  EXPECT_NE(said.find(fmt::format("its new content is kept in {}\n", kept.string())), std::string::npos) << said;
  EXPECT_TRUE(read_file(kept) == fresh);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
}

// A file whose name leaves no room for ".recovered" (246 to 255 bytes): its
// kept copy gets the name cut to fit, numbered when that is taken, and the
// record goes, so the next start says nothing more.
TEST_F(KilledStarts, AKeptCopyOfALongNameGetsANameThatFits) {
  // 253 bytes, so that "{name} (2)" does not fit either; a cut that falls
  // inside a two-byte character moves to its start.
  const std::string name = std::string(240, 'l') + "\xc3\xa9" + std::string(7, 'l') + ".txt";
  ASSERT_EQ(name.size(), 253u);
  const std::string cut = name.substr(0, 245) + ".recovered";
  for (const char* c : {"the cut name free", "the cut name taken", "recovered-saves holding the name"}) {
    SCOPED_TRACE(c);
    const bool taken = std::string(c) == "the cut name taken";
    fs::remove_all(tmp.path());
    fs::create_directories(tmp.path());
    const fs::path copy = cut_save_then_written(folder / name);
    ASSERT_FALSE(copy.empty());
    if (taken) write_file(folder / cut, "an earlier kept copy");
    if (std::string(c) == "recovered-saves holding the name") write_file(data / "recovered-saves" / name, "kept before");
    const fs::path kept_at = folder / (taken ? std::string(240, 'l') + ".recovered (2)" : cut);
    const std::string said = start_again();
    EXPECT_NE(said.find(fmt::format("its new content is kept in {}\n", kept_at.string())), std::string::npos) << said;
    EXPECT_TRUE(read_file(kept_at) == fresh);
    EXPECT_FALSE(fs::exists(copy));
    if (taken) {
      EXPECT_EQ(read_file(folder / cut), "an earlier kept copy");
    }
    EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
    EXPECT_EQ(start_again(), "");
  }
}

// A binary save that made folders on the way to its file, killed: the next
// start removes the folders it made while they are empty, and never a
// folder that holds anything (the saved file, another file put there since:
// the made folders from there on are no longer the save's alone and stay).
TEST_F(KilledStarts, AKilledBinarySaveLeavesNoEmptyFolderItMade) {
  struct Case {
    const char* name;
    bool (*kill)();
    const char* put_after;  // a file put in a made folder after the kill, "" for none
    bool saved;             // the file is in place
  };
  const Case cases[] = {
      {"killed at its rename", [] { return die_at_rename(); }, "", false},
      {"killed at its rename, another file put in a made folder", [] { return die_at_rename(); }, "new/deeper/notes.txt",
       false},
      {"killed after its rename", [] { return die_at_syscall(__NR_unlink); }, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path());
    fs::create_directories(folder);
    fs::create_directories(data);
    const fs::path target = folder / "new/deeper/deepest/a.bin";
    const std::string report = in_child([&]() -> std::string {
      if (!c.kill()) return "no filter";
      auto saved = file_browser::fs_write_binary_file(target.string(), Bytes{std::vector<std::uint8_t>(3, 'b')});
      return saved ? "not killed" : "failed: " + saved.error();
    });
    ASSERT_NE(report.find("ended abnormally"), std::string::npos) << report;
    ASSERT_EQ(fs::exists(target), c.saved);
    if (*c.put_after) write_file(folder / c.put_after, "the user's");
    start_again();
    if (c.saved) {
      EXPECT_EQ(read_file(target), "bbb");
    } else if (*c.put_after) {
      EXPECT_EQ(read_file(folder / c.put_after), "the user's");
    } else {
      EXPECT_EQ(entry_names(folder), std::set<std::string>{}) << "a folder it made stays";
    }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
  }
}

// The entries of every record in `data`'s pending saves (a binary save
// keeps one for the folders it makes and one for its file).
std::vector<data::save_record::Entry> recorded_entries(const fs::path& data) {
  std::vector<data::save_record::Entry> entries;
  const fs::path folder = data / std::string(data::kPendingSavesFolder);
  for (const auto& record : entry_names(folder))
    for (auto& e : data::save_record::decode(read_file(folder / record))) entries.push_back(std::move(e));
  return entries;
}

// A save killed between making its temporary and noting it as made leaves
// an empty hidden ".a.txt.XXXXXX" (and a binary save the folders it made on
// the way). In a folder only the user may write, an empty file of that form
// that the record names can only be the save's: the next start removes it,
// and then the folders. Where another user may write, it may be anyone's:
// it stays, named.
TEST_F(KilledStarts, AnEmptyTemporaryNotYetNotedGoesWhereOnlyTheUserWrites) {
  struct Case {
    const char* name;
    bool binary;
    const char* below;  // the saved file, below `folder`
    mode_t mode;        // of `folder`
    bool removed;
  };
  const Case cases[] = {
      {"a text save in the user's folder", false, "a.txt", 0755, true},
      {"a binary save through two new folders", true, "new/deeper/a.bin", 0755, true},
      {"a text save in a folder everyone may write", false, "a.txt", 0777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = folder / c.below;
    fs::path temporary;
    // The kill at each write of the save in turn, until one falls just
    // after the temporary was made and before the record noted it made.
    for (int nth = 1; nth < 40 && temporary.empty(); ++nth) {
      fs::remove_all(tmp.path());
      fs::create_directories(folder);
      fs::create_directories(data);
      ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
      const std::string report = in_child([&]() -> std::string {
        if (!die_at(CopyStep::Write, nth)) return "no filter";
        auto saved = c.binary ? file_browser::fs_write_binary_file(target.string(), Bytes{{1, 2, 3}})
                              : file_browser::fs_write_text_file(target.string(), "new");
        return saved ? "not killed" : "failed: " + saved.error();
      });
      ASSERT_NE(report.find("ended abnormally"), std::string::npos) << "no write left to kill at: " << report;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
        const std::string name = entry.path().filename();
        if (!name.starts_with(".") || !entry.is_regular_file() || entry.file_size() != 0) continue;
        bool named = false, noted = false;
        for (const auto& e : recorded_entries(data)) {
          named |= e.kind == data::save_record::Kind::File && e.fields[1] == name;
          noted |= e.kind == data::save_record::Kind::Made && e.fields[1] == name;
        }
        if (named && !noted) temporary = entry.path();
      }
    }
    ASSERT_FALSE(temporary.empty()) << "no kill fell between the temporary's making and its note";

    const std::string said = start_again();
    EXPECT_FALSE(fs::exists(target));
    if (c.removed) {
      EXPECT_EQ(entry_names(folder), std::set<std::string>{}) << "the temporary or a folder made for it stays";
      // Only that the save did not land, which its user never heard.
      EXPECT_EQ(said, "[Files] A save of " + target.string() +
                          " was cut short while it wrote the file, which did not exist before: it was not made, and "
                          "its content was not kept\n");
    } else {
      EXPECT_TRUE(fs::exists(temporary));
      EXPECT_NE(said.find(temporary.string() + " was left as it is: a save cut short was making it, but had not "
                                               "noted it as its own yet"),
                std::string::npos)
          << said;
    }
    EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
  }
}

// A save killed after it recorded its write in place and before its first
// byte; then a start that finishes it, killed just before it records its
// own write (its first write of anything). The file is as the save found
// it, so the start after that finishes the write, and says nothing; where
// another program wrote the file since, it keeps the copy and says so.
TEST_F(KilledStarts, AStartKilledBeforeItsRecordLeavesTheWriteToTheNextStart) {
  for (const bool written_since : {false, true}) {
    SCOPED_TRACE(written_since ? "another program's write since" : "nothing else since");
    fs::remove_all(tmp.path());
    fs::create_directories(folder);
    fs::create_directories(data);
    const std::string old(20'000, 'o');
    write_file(file, old);
    fs::create_hard_link(file, folder / "other-name.txt");
    const std::string save = in_child([&]() -> std::string {
      if (!die_at_syscall(__NR_pwrite64)) return "no filter";
      auto saved = file_browser::fs_write_text_file(file.string(), fresh);
      return saved ? "not killed" : "failed: " + saved.error();
    });
    ASSERT_NE(save.find("ended abnormally"), std::string::npos) << save;
    ASSERT_TRUE(read_file(file) == old) << "the save's write began";
    const std::string start = in_child([&]() -> std::string {
      if (!die_at_syscall(__NR_write)) return "no filter";
      startup::remove_stale_temporaries(data, tmp / "no-temp");
      return "not killed";
    });
    ASSERT_NE(start.find("ended abnormally"), std::string::npos) << start;
    ASSERT_TRUE(read_file(file) == old) << "the start's write began";
    if (written_since) std::ofstream(file, std::ios::app) << "another program's line\n";

    const std::string said = start_again();
    if (written_since) {
      EXPECT_NE(said.find("(it has been written since); its new content is kept in " + kept.string()), std::string::npos)
          << said;
      EXPECT_TRUE(read_file(kept) == fresh);
      EXPECT_TRUE(read_file(file) == old + "another program's line\n");
    } else {
      EXPECT_EQ(said, "");
      EXPECT_TRUE(read_file(file) == fresh) << "the write was not finished";
      EXPECT_FALSE(fs::exists(kept));
    }
    EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
  }
}

}  // namespace
}  // namespace korv::test

namespace korv::test {
namespace {

// A save over a file killed at each of its writes in turn: the next start
// finds the file whole with either its old content or the new, and says that
// the new content was not kept exactly when the file keeps the old (a disk
// stalled past the quit's bound leaves a save cut while it writes). Cut
// after its temporary took the file's name, it says nothing.
TEST_F(KilledStarts, ASaveCutAtAnyWriteIsSaidNotKeptExactlyWhenTheFileKeepsItsOldContent) {
  const std::string line = "[Files] A save of " + file.string() +
                           " was cut short while it wrote its new content: the file keeps its earlier content, and "
                           "the new content was not kept\n";
  // Killed at its nth write (0: at its last step, the record's removal,
  // after the temporary took the file's name).
  const auto cut_at = [&](int nth) {
    fs::remove_all(tmp.path());
    fs::create_directories(folder);
    fs::create_directories(data);
    write_file(file, "old");
    return in_child([&]() -> std::string {
      if (!(nth > 0 ? die_at(CopyStep::Write, nth) : die_at_syscall(__NR_unlink))) return "no filter";
      auto saved = file_browser::fs_write_text_file(file.string(), fresh);
      return saved ? "not killed" : "failed: " + saved.error();
    });
  };
  bool said_once = false;
  for (int nth = 1; nth < 60; ++nth) {
    SCOPED_TRACE(nth);
    const std::string report = cut_at(nth);
    if (report.find("not killed") != std::string::npos) break;
    ASSERT_NE(report.find("ended abnormally"), std::string::npos) << report;
    const std::string said = start_again();
    const std::string now = read_file(file);
    ASSERT_TRUE(now == "old" || now == fresh) << now.size();
    if (now == fresh) {
      EXPECT_EQ(said.find("[Files]"), std::string::npos) << said;
    }
    if (now == "old" && !said.empty()) {
      said_once = true;
      EXPECT_EQ(said, line);
    }
    EXPECT_EQ(entry_names(folder), std::set<std::string>{"a.txt"});
  }
  EXPECT_TRUE(said_once) << "no kill fell while the save wrote its temporary";

  const std::string report = cut_at(0);
  ASSERT_NE(report.find("ended abnormally"), std::string::npos) << report;
  EXPECT_EQ(start_again(), "");
  EXPECT_EQ(read_file(file), fresh);
  EXPECT_EQ(entry_names(folder), std::set<std::string>{"a.txt"});
}

// A save killed once its temporary was made, whose folder is then renamed
// (or another folder takes its path) before the next start: the hidden
// temporary would stay under its name for good. The start names it, and
// looks again later while the folder cannot be opened.
TEST_F(KilledStarts, ATemporaryInAFolderRenamedAfterTheKillIsNamed) {
  struct Case {
    const char* name;
    bool another_at_the_path;
    const char* said;
  };
  const Case cases[] = {
      {"the folder renamed", false, "which cannot be opened now (No such file or directory): it may have been "
                                    "renamed or removed, or its disk is not mounted; the next start looks again\n"},
      {"another folder at its path", true, "which is another folder now: it may have been renamed or removed, or "
                                           "its disk is not mounted; what it made is left as it is, for you to "
                                           "remove wherever that folder is now\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path());
    fs::create_directories(folder);
    fs::create_directories(data);
    write_file(file, "old");
    const std::string report = in_child([&]() -> std::string {
      if (!die_at_syscall(__NR_renameat)) return "no filter";
      auto saved = file_browser::fs_write_text_file(file.string(), fresh);
      return saved ? "not killed" : "failed: " + saved.error();
    });
    ASSERT_NE(report.find("ended abnormally"), std::string::npos) << report;
    std::string temporary;
    for (const auto& name : entry_names(folder))
      if (name != "a.txt") temporary = name;
    ASSERT_FALSE(temporary.empty()) << "no temporary beside the file";
    fs::rename(folder, tmp / "renamed");
    if (c.another_at_the_path) fs::create_directories(folder);

    const std::string said = start_again();
    EXPECT_NE(said.find("[Files] A save that was cut short made " + temporary + " in the folder " + folder.string() +
                        ", " + c.said),
              std::string::npos)
        << said;
    EXPECT_EQ(read_file(tmp / "renamed" / temporary), fresh);
    EXPECT_EQ(entry_names(data / "pending-saves").empty(), c.another_at_the_path);
  }
}

}  // namespace
}  // namespace korv::test
