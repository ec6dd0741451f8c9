// The start-up sweep of temporaries that crashed or killed writers left.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "backup/backup.hpp"
#include "data/avatars.hpp"
#include "data/data_folder.hpp"
#include "data/pending_saves.hpp"
#include "data/save_record.hpp"
#include "data/write_temporaries.hpp"
#include "files/file_ops.hpp"
#include "startup/stale_temporaries.hpp"
#include "support/child_run.hpp"
#include "support/mounted.hpp"
#include "support/name_swapper.hpp"
#include "support/other_users.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// What a killed save or move left in `folder` under a name that starts with
// `prefix`, or nothing.
fs::path leftover_in(const fs::path& folder, std::string_view prefix) {
  fs::path leftover;
  for (const auto& name : entry_names(folder))
    if (name.starts_with(prefix)) leftover = folder / name;
  return leftover;
}

TEST(StaleTemporaries, OnlyOurOwnLeftoversOfGoneWritersAreRemoved) {
  TempDir data("korv-stale-data"), temp("korv-stale-tmp");
  const std::string gone = std::to_string(ended_process());
  const std::string alive = std::to_string(::getppid());
  struct Case {
    fs::path path;
    bool removed;
  };
  const std::vector<Case> cases = {
      {data / ".config.json.Ab3xY9", true},
      {data / ".config.json.bak2.000000", true},
      {data / ".businesses.json.zzzzzz", true},
      {data / "skills/my-skill/.SKILL.md.abc123", true},
      {data / ".wallets.json.Q1w2E3", true},
      {data / ".trading-limits.json.a1b2c3", true},
      {data / "plugins/.registry.json.XyZ123", true},
      {data / "skills/my-plugin/..korv-plugin.json.m4rk3r", true},
      {data / ".registry.json.XyZ123", false},  // not in the folder its file lives in
      {data / ".wallets.json.lock", false},     // an update lock, not a temporary
      {data / ".config.json.abc", false},       // not the writer's form
      {data / ".notes.md.abcdef", false},       // not one of our files
      {data / "config.json.tmp", false},
      {data / "sub/.config.json.Ab3xY9", false},  // not a folder we write
      {temp / ("korv-oauth-" + gone + "-1700000000000-0.json"), true},
      {temp / ("korv-oauth-" + alive + "-1700000000000-0.json"), false},
      {temp / ("kvmsg_1700000000000_" + gone + "_abcdefghijkl.txt"), true},
      {temp / ("kvmsg_1700000000000_" + alive + "_abcdefghijkl.txt"), false},
      {temp / "kvmsg_1700000000000_abcdefghijkl.txt", false},  // no process id to tell by
      {temp / "korv-oauth-x-1-2.json", false},
      {temp / "other-program.json", false},
  };
  for (const auto& c : cases) write_file(c.path, "x");
  // A writer at work holds its temporary; a link is never followed or removed.
  const fs::path held = data / ".config.json.held00";
  write_file(held, "x");
  int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const fs::path link = temp / ("korv-oauth-" + gone + "-1-1.json");
  fs::create_symlink(data / "config.json.tmp", link);

  startup::remove_stale_temporaries(data.path(), temp.path());
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.path), c.removed) << c.path;
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  ::close(fd);
  startup::remove_stale_temporaries(data.path(), temp.path());
  EXPECT_FALSE(fs::exists(held)) << "its writer let go";
}

// Saves killed at their rename, each in a child of its own: a temporary
// beside the user's file, a complete hidden archive (every secret of the data
// folder) in its folder beside the chosen one, a temporary among the avatars.
// The next start removes them all and leaves the earlier files, and the
// user's own look-alikes of those temporaries, as they were.
TEST(StaleTemporaries, TheNextStartRemovesWhatKilledSavesLeft) {
  TempDir home("korv-stale-home"), user("korv-stale-user"), temp("korv-stale-tmp");
  const fs::path data = home / ".korv";
  write_file(data / "config.json", R"({"secret":"s"})");
  write_file(user / "notes.txt", "old");
  write_file(user / "backup.zip", "earlier archive");
  // The user's own files of the forms the saves' temporaries take.
  for (const char* own : {".notes.txt.backup", ".notes.txt.Ab12Cd", ".backup.zip.Zz99zz.x9Y8z7", ".backup.zip.folder"})
    write_file(user / own, "the user's");
  data::ScopedHomeFolder scope(home.path());
  struct Save {
    std::string name;
    std::function<void()> run;
    fs::path folder;
  };
  const Save saves[] = {
      {"text save", [&] { (void)file_browser::fs_write_text_file((user / "notes.txt").string(), "new"); }, user.path()},
      {"binary save",
       [&] { (void)file_browser::fs_write_binary_file((user / "notes.txt").string(), Bytes{{1, 2, 3}}); },
       user.path()},
      {"backup", [&] { (void)backup::create_archive(data, user / "backup.zip", std::chrono::system_clock::now()); },
       user.path()},
      {"avatar", [&] { (void)data::save_avatar_file("face.png", "data:image/png;base64,QUJD"); }, data / "avatars"},
  };
  std::map<fs::path, std::set<std::string>> before;
  for (const auto& save : saves) before.emplace(save.folder, entry_names(save.folder));
  for (const auto& save : saves) {
    SCOPED_TRACE(save.name);
    const auto earlier = entry_names(save.folder);
    const std::string report = in_child([&]() -> std::string {
      if (!die_at_rename()) return "no filter";
      save.run();
      return "not killed";
    });
    ASSERT_NE(report.find("ended abnormally"), std::string::npos) << report;
    ASSERT_GT(entry_names(save.folder).size(), earlier.size()) << "the kill left nothing to find";
  }
  startup::remove_stale_temporaries(data, temp.path());
  for (const auto& [folder, names] : before) EXPECT_EQ(entry_names(folder), names) << folder;
  EXPECT_EQ(read_file(user / "notes.txt"), "old");
  EXPECT_EQ(read_file(user / "backup.zip"), "earlier archive");
  EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
}

// Only the names a dead save's record gives go, and each only while it is
// still the item the save made (the device and inode it noted): a file that
// no writer holds, or a folder, emptied of what the save made in it. A name
// noted whose item was never noted as made (a kill in between) goes only as
// an empty folder. A save at work in another copy keeps its record and
// files, and names of a temporary's form that no record gives
// (".dead.txt.backup") are the user's own.
TEST(StaleTemporaries, ADeadSavesRecordedNamesGoAndNothingElse) {
  TempDir data("korv-stale-data"), user("korv-stale-user"), temp("korv-stale-tmp");
  const fs::path dead = user / "dead.txt", live = user / "live.txt", outside = user / "outside.txt";
  write_file(outside, "kept");
  enum class Noted { No, Named, NamedFolder, Made, MadeFolder, NotMade };
  struct Case {
    std::string name;
    Noted noted;
    std::function<void(const fs::path&)> make;  // what the save made
    std::function<void(const fs::path&)> then;  // what stands there at the start
    bool removed;
  };
  auto file = [](const fs::path& p) { write_file(p, "x"); };
  auto folder = [](const fs::path& p) { fs::create_directories(p); };
  auto as_made = [](const fs::path&) {};
  // Made while the item made still exists, so it never reuses its inode.
  auto replaced_by = [](std::function<void(const fs::path&)> make) {
    return [make](const fs::path& p) {
      const fs::path other = p.string() + ".other";
      make(other);
      fs::remove_all(p);
      fs::rename(other, p);
    };
  };
  const std::vector<Case> cases = {
      {".dead.txt.a1B2c3", Noted::Made, file, as_made, true},
      {".dead.txt.tree00", Noted::MadeFolder,
       [&](const fs::path& p) {
         write_file(p / "deep/archive.zip.x9Y8z7", "x");
         fs::create_symlink(outside, p / "deep/link");
       },
       as_made, true},
      {".dead.txt.empty0", Noted::NamedFolder, folder, as_made, true},  // killed before its identity was noted
      {".dead.txt.named0", Noted::Named, file, as_made, false},
      {".dead.txt.fulld0", Noted::NamedFolder, [&](const fs::path& p) { write_file(p / "a", "x"); }, as_made, false},
      {".dead.txt.backup", Noted::No, file, as_made, false},  // the form of a temporary, but the user's
      {".dead.txt.zz99zz", Noted::No, file, as_made, false},
      {".dead.txt.taken0", Noted::NotMade, file, as_made, false},  // the name was another's when the save came
      {".dead.txt.link00", Noted::Made, file, replaced_by([&](const fs::path& p) { fs::create_symlink(outside, p); }),
       false},
      {".dead.txt.dir000", Noted::Made, file, replaced_by([](const fs::path& p) { write_file(p / "inside", "x"); }),
       false},
      {".dead.txt.asfile", Noted::MadeFolder, folder, replaced_by(file), false},
      {".dead.txt.swapd0", Noted::MadeFolder, folder,
       replaced_by([](const fs::path& p) { write_file(p / "the user's", "x"); }), false},
  };
  for (const auto& c : cases) c.make(user / c.name);
  ASSERT_EQ(in_child([&]() -> std::string {
              static auto* left = new data::PendingSave(data.path(), dead);  // dies holding it
              for (const auto& c : cases) {
                const fs::path p = user / c.name;
                const bool tree = c.noted == Noted::MadeFolder || c.noted == Noted::NamedFolder;
                if (c.noted == Noted::No) continue;
                if (tree) left->will_make_folder(p);
                else left->will_make(p);
                if (c.noted == Noted::NotMade) left->not_made(p);
                struct stat st {};
                if ((c.noted == Noted::Made || c.noted == Noted::MadeFolder) && ::lstat(p.c_str(), &st) == 0)
                  left->made(p, st);
              }
              write_file(user / ".dead.txt.held00", "x");
              left->will_make(user / ".dead.txt.held00");
              struct stat held_st {};
              if (::lstat((user / ".dead.txt.held00").c_str(), &held_st) == 0) left->made(user / ".dead.txt.held00", held_st);
              return left->recorded() ? "" : "not recorded";
            }),
            "");
  data::PendingSave at_work(data.path(), live);
  ASSERT_TRUE(at_work.recorded());
  at_work.will_make(user / ".live.txt.a1B2c3");
  write_file(user / ".live.txt.a1B2c3", "x");
  for (const auto& c : cases) c.then(user / c.name);
  // A writer at work holds its temporary.
  int held = ::open((user / ".dead.txt.held00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  testing::internal::CaptureStderr();
  startup::remove_stale_temporaries(data.path(), temp.path());
  const std::string said = testing::internal::GetCapturedStderr();
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(fs::symlink_status(user / c.name)), c.removed) << c.name;
    if (!c.removed && c.noted != Noted::No && c.noted != Noted::NotMade) {
      EXPECT_NE(said.find((user / c.name).string() + " was left as it is"), std::string::npos) << c.name << said;
    }
  }
  EXPECT_TRUE(fs::exists(user / ".dead.txt.held00"));
  EXPECT_TRUE(fs::exists(user / ".live.txt.a1B2c3")) << "its save is at work";
  EXPECT_EQ(read_file(outside), "kept");
  EXPECT_EQ(entry_names(data / "pending-saves").size(), 1u) << "the live record stays, the dead one goes";
  ::close(held);
}

// The sweep by pattern of the data folder passes over a name that a record
// still open holds (another copy's save at work there, its temporary not
// locked yet), and takes the same form of name that no record holds.
TEST(StaleTemporaries, TheSweepByPatternPassesOverNamesAnOpenRecordHolds) {
  TempDir data("korv-stale-data"), temp("korv-stale-tmp");
  const fs::path held_by_record = data / ".config.json.r3c0rd", unrecorded = data / ".config.json.n0r3cd";
  write_file(held_by_record, "a save at work");
  write_file(unrecorded, "left by a writer that died");
  data::PendingSave at_work(data.path(), data / "config.json");
  ASSERT_TRUE(at_work.recorded());
  at_work.will_make(held_by_record);
  startup::remove_stale_temporaries(data.path(), temp.path());
  EXPECT_TRUE(fs::exists(held_by_record)) << "the sweep took a name an open record holds";
  EXPECT_FALSE(fs::exists(unrecorded)) << "a name no record holds stayed";
}

// A record longer than its bound is not read in part: what lies past the
// bound could be a write in place whose copy the part before names. It is
// kept, with a line, and what it names stays; one within the bound is
// settled and goes. Its names are not known, so the sweep by pattern of the
// data folder takes nothing while it is there: a temporary of the data
// folder's form that a readable record does not hold goes only without it.
TEST(StaleTemporaries, ARecordPastItsBoundIsKeptAndSaidSo) {
  for (const bool past_bound : {false, true}) {
    SCOPED_TRACE(past_bound ? "past the bound" : "within it");
    TempDir data("korv-stale-data"), user("korv-stale-user"), temp("korv-stale-tmp");
    const fs::path made = user / ".doc.txt.a1B2c3", swept = data / ".config.json.p4tt3n";
    write_file(swept, "left by a writer that died, or named past the bound");
    ASSERT_EQ(in_child([&]() -> std::string {
                static auto* left = new data::PendingSave(data.path(), user / "doc.txt");  // dies holding it
                left->will_make(made);
                write_file(made, "the new content");
                struct stat st {};
                if (::lstat(made.c_str(), &st) != 0) return "not made";
                left->made(made, st);
                return left->recorded() ? "" : "not recorded";
              }),
              "");
    const auto records = entry_names(data / "pending-saves");
    ASSERT_EQ(records.size(), 1u);
    const fs::path record = data / "pending-saves" / *records.begin();
    if (past_bound) {
      std::ofstream out(record, std::ios::app | std::ios::binary);
      out << data::save_record::encode(data::save_record::Kind::NotMade, {"0", std::string((16 << 20) + 1, 'n')});
    }
    testing::internal::CaptureStderr();
    startup::remove_stale_temporaries(data.path(), temp.path());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fs::exists(made), past_bound);
    EXPECT_EQ(fs::exists(record), past_bound);
    EXPECT_EQ(said.find("could not be read whole") != std::string::npos, past_bound) << said;
    EXPECT_EQ(fs::exists(swept), past_bound) << "the sweep by pattern";
  }
}

// A killed save's folder (in a share anyone may write) that another user
// renamed away and replaced by a link to a private folder of the owner's:
// the start removes nothing there, though it holds a file of the very name
// the record gives.
TEST(StaleTemporaries, NothingGoesThroughARecordedFolderSwappedForALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  TempDir home("korv-stale-home"), share("korv-stale-share"), mine("korv-stale-private"), temp("korv-stale-tmp");
  ASSERT_EQ(::chmod(share.path().c_str(), 0777), 0);
  const fs::path data = home / ".korv", proj = share / "proj";
  write_file(proj / "doc.txt", "old");
  fs::create_directories(data);
  data::ScopedHomeFolder scope(home.path());
  const std::string killed = in_child([&]() -> std::string {
    if (!die_at_rename()) return "no filter";
    (void)file_browser::fs_write_text_file((proj / "doc.txt").string(), "new");
    return "not killed";
  });
  ASSERT_NE(killed.find("ended abnormally"), std::string::npos) << killed;
  auto left = entry_names(proj);
  left.erase("doc.txt");
  ASSERT_FALSE(left.empty()) << "the kill left no temporary";
  for (const auto& name : left) write_file(mine / name, "the owner's own");
  ASSERT_EQ(in_child([&]() -> std::string {
              if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                return "cannot become nobody";
              if (::rename(proj.c_str(), (share / "proj-old").c_str()) != 0) return "rename failed";
              if (::symlink(mine.path().c_str(), proj.c_str()) != 0) return "symlink failed";
              return "";
            }),
            "");

  startup::remove_stale_temporaries(data, temp.path());
  for (const auto& name : left) EXPECT_EQ(read_file(mine / name), "the owner's own") << name;
  EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
}

// A killed save whose folder cannot be opened at the next start (its disk
// is not plugged in): the record stays for a later start, which, the folder
// back, removes what the save left there. A backup's work folder and a
// file's temporary, each killed at its rename.
TEST(StaleTemporaries, ARecordWhoseFolderCannotBeOpenedWaitsForALaterStart) {
  TempDir home("korv-stale-home"), disks("korv-stale-disks"), temp("korv-stale-tmp");
  const fs::path data = home / ".korv", disk = disks / "disk", away = disks / "unplugged";
  write_file(data / "config.json", R"({"secret":"s"})");
  write_file(disk / "notes.txt", "old");
  data::ScopedHomeFolder scope(home.path());
  const auto before = entry_names(disk);
  const std::function<void()> saves[] = {
      [&] { (void)file_browser::fs_write_text_file((disk / "notes.txt").string(), "new"); },
      [&] { (void)backup::create_archive(data, disk / "backup.zip", std::chrono::system_clock::now()); },
  };
  for (const auto& save : saves) {
    const std::string report = in_child([&]() -> std::string {
      if (!die_at_rename()) return "no filter";
      save();
      return "not killed";
    });
    ASSERT_NE(report.find("ended abnormally"), std::string::npos) << report;
  }
  const auto left = entry_names(disk);
  ASSERT_EQ(left.size(), before.size() + 2) << "the kills left nothing to find";
  const auto records = entry_names(data / "pending-saves");
  ASSERT_EQ(records.size(), 2u);

  fs::rename(disk, away);
  startup::remove_stale_temporaries(data, temp.path());
  EXPECT_EQ(entry_names(data / "pending-saves"), records) << "a record was dropped unsettled";
  fs::rename(away, disk);
  EXPECT_EQ(entry_names(disk), left);
  startup::remove_stale_temporaries(data, temp.path());
  EXPECT_EQ(entry_names(disk), before);
  EXPECT_EQ(read_file(disk / "notes.txt"), "old");
  EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
}

// A backup into a share, or a move of a folder from another file system
// into one, killed at its last rename, leaves its work folder or copy under
// its own name. Another user who may rename entries there (a root-owned
// 0777 folder, or a sticky one of that user's) renames it aside and puts
// the user's own "projects" at that name, or puts the user's "notes.txt"
// into a 0777 folder of the copy: the next start leaves them whole and
// names them.
// Where no one touched it, the leftover goes.
TEST(StaleTemporaries, AFolderOfTheUsersRenamedToAKilledSavesLeftoverStaysWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  TempDir base("korv-stale-share"), home("korv-stale-home"), temp("korv-stale-tmp");
  const fs::path data = home / ".korv", from = base / "other-disk";
  write_file(data / "config.json", R"({"secret":"s"})");
  data::ScopedHomeFolder scope(home.path());
  fs::create_directories(from);
  Mounted other_disk(from, "tmpfs", "size=8m,mode=0755");
  if (!other_disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << other_disk.error();
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);  // the other user reaches the share
  struct Save {
    const char* label;
    const char* prefix;
    long kill_at;  // a rename, or the flush of the whole copy before its rename
    std::function<void(const fs::path& share)> run;
  };
  const Save saves[] = {
      {"backup", ".korv-backup-", __NR_renameat,
       [&](const fs::path& share) {
         (void)backup::create_archive(data, share / "b.zip", std::chrono::system_clock::now());
       }},
      {"move from another file system", ".korv-move-", __NR_syncfs,
       [&](const fs::path& share) { (void)file_browser::fs_move_item((from / "tree").string(), share.string()); }},
  };
  struct Share {
    const char* label;
    mode_t mode;
    uid_t owner;
  };
  const Share shares[] = {{"a root-owned 0777 folder", 0777, kRoot}, {"a sticky folder of the other user's", 01777, kUser}};
  enum class Done { LeftAlone, Renamed, PutInside };
  for (const auto& save : saves)
    for (const auto& where : shares)
      for (const auto done : {Done::LeftAlone, Done::Renamed, Done::PutInside}) {
        if (done == Done::PutInside && save.prefix != std::string_view(".korv-move-")) continue;
        const bool swapped = done != Done::LeftAlone;
        SCOPED_TRACE(fmt::format("{} into {}, {}", save.label, where.label,
                                 done == Done::LeftAlone ? "left alone"
                                 : done == Done::Renamed ? "renamed"
                                                         : "the user's folder put inside"));
        const fs::path share = base / "share";
        fs::remove_all(share);
        owned_folder(share, where.owner, where.mode);
        for (int i = 0; i < 20; ++i) write_file(share / fmt::format("projects/p{}.txt", i), "the user's work");
        ASSERT_EQ(::chmod((share / "projects").c_str(), 0755), 0);
        write_file(share / "notes.txt", "the user's notes");
        fs::remove_all(from / "tree");
        for (int i = 0; i < 5; ++i) write_file(from / fmt::format("tree/sub/t{}.txt", i), "moved");
        ASSERT_EQ(::chmod((from / "tree").c_str(), 0755), 0);
        ASSERT_EQ(::chmod((from / "tree/sub").c_str(), 0777), 0);  // the copy's is too, once filled
        const std::string report = in_child([&]() -> std::string {
          if (!(save.kill_at == __NR_renameat ? die_at_rename() : die_at_syscall(save.kill_at))) return "no filter";
          save.run(share);
          return "not killed";
        });
        ASSERT_NE(report.find("ended abnormally"), std::string::npos) << report;
        const fs::path leftover = leftover_in(share, save.prefix);
        ASSERT_FALSE(leftover.empty()) << "the kill left nothing";
        if (swapped) {
          ASSERT_EQ(in_child([&]() -> std::string {
                      if (!become_user()) return "cannot become the other user";
                      if (done == Done::PutInside)
                        return ::rename((share / "notes.txt").c_str(), (leftover / "sub/notes.txt").c_str()) == 0
                                   ? ""
                                   : "rename inside failed";
                      if (::rename(leftover.c_str(), (share / "aside").c_str()) != 0) return "rename aside failed";
                      if (::rename((share / "projects").c_str(), leftover.c_str()) != 0) return "rename failed";
                      return "";
                    }),
                    "");
        }

        testing::internal::CaptureStderr();
        startup::remove_stale_temporaries(data, temp.path());
        const std::string said = testing::internal::GetCapturedStderr();
        if (done == Done::Renamed) {
          EXPECT_EQ(files_below(leftover), 20u) << "the user's folder at the leftover's name was not left whole";
          EXPECT_NE(said.find(leftover.string() + " was left as it is"), std::string::npos) << said;
        } else if (done == Done::PutInside) {
          EXPECT_EQ(read_file(leftover / "sub/notes.txt"), "the user's notes");
          EXPECT_EQ(files_below(leftover), 1u) << "what the copy made there stayed";
          EXPECT_NE(said.find((leftover / "sub/notes.txt").string() + " was left as it is"), std::string::npos) << said;
        } else {
          EXPECT_FALSE(fs::exists(fs::symlink_status(leftover))) << "the leftover, still itself, stayed";
          EXPECT_EQ(files_below(share / "projects"), 20u);
        }
        EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
      }
}

// A move of a folder from another file system into a share, killed while
// its copy folder is still empty (at the copy's first file). Another user
// who may remove and rename entries there removes the empty leftover; the
// owner then makes "projects" with 20 files, which takes the freed inode
// (ext4 hands it on at once), and the other user renames it to the
// leftover's name. Device and inode are the leftover's, but its birth time
// and generation are not: the next start leaves "projects" whole and names
// it. Where no one touched the leftover, it goes.
TEST(StaleTemporaries, AFolderOfTheUsersGivenALeftoversInodeAndNameStaysWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  TempDir base("korv-stale-share"), home("korv-stale-home"), temp("korv-stale-tmp");
  const fs::path data = home / ".korv", from = base / "other-disk";
  write_file(data / "config.json", R"({"secret":"s"})");
  data::ScopedHomeFolder scope(home.path());
  Mounted other_disk(from, "tmpfs", "size=8m,mode=0755");
  if (!other_disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << other_disk.error();
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);  // the other user reaches the share
  struct Share {
    const char* label;
    mode_t mode;
    uid_t owner;
  };
  const Share shares[] = {{"a root-owned 0777 folder", 0777, kRoot}, {"a sticky folder of the other user's", 01777, kUser}};
  for (const auto& where : shares)
    for (const bool reused : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", where.label, reused ? "its inode given to the user's folder" : "left alone"));
      const fs::path share = base / "share";
      fs::remove_all(share);
      owned_folder(share, where.owner, where.mode);
      fs::remove_all(from / "tree");
      for (int i = 0; i < 5; ++i) write_file(from / fmt::format("tree/t{}.txt", i), "moved");
      // The record's own file is the first file the move makes, the copy's
      // first file the second.
      const std::string report = in_child([&]() -> std::string {
        if (!die_at(CopyStep::NewFile, 2)) return "no filter";
        (void)file_browser::fs_move_item((from / "tree").string(), share.string());
        return "not killed";
      });
      ASSERT_NE(report.find("ended abnormally"), std::string::npos) << report;
      const fs::path leftover = leftover_in(share, ".korv-move-");
      ASSERT_FALSE(leftover.empty()) << "the kill left nothing";
      ASSERT_EQ(entry_names(leftover), std::set<std::string>{}) << "killed after the copy's first file";
      if (reused) {
        struct stat was {};
        ASSERT_EQ(::lstat(leftover.c_str(), &was), 0);
        // The other user removes the empty leftover, and the owner's next
        // folder there takes the freed inode. Both in one child, which takes
        // the other user's ids for the removal only (for its own thread, so
        // it can take the owner's back), so that no other program on the
        // machine takes that inode in between. A new folder takes the lowest
        // free inode of its group: lower ones others freed are held meanwhile.
        const fs::path projects = share / "projects";
        const std::string reused = in_child([&]() -> std::string {
          if (::syscall(SYS_setresgid, kUser, kUser, 0) != 0 || ::syscall(SYS_setresuid, kUser, kUser, 0) != 0)
            return "cannot become the other user";
          const int removed = ::rmdir(leftover.c_str());
          if (::syscall(SYS_setresuid, 0, 0, 0) != 0 || ::syscall(SYS_setresgid, 0, 0, 0) != 0) return "cannot be root again";
          if (removed != 0) return "rmdir failed";
          for (int attempt = 0; attempt < 100; ++attempt) {
            struct stat st {};
            if (::mkdir(projects.c_str(), 0755) != 0 || ::lstat(projects.c_str(), &st) != 0) return "mkdir failed";
            if (st.st_dev == was.st_dev && st.st_ino == was.st_ino) return "";
            if (::rename(projects.c_str(), (base / fmt::format("held-{}", attempt)).c_str()) != 0) return "rename failed";
          }
          return "no inode";
        });
        for (const auto& name : entry_names(base.path()))
          if (name.starts_with("held-")) fs::remove(base / name);
        if (reused == "no inode") GTEST_SKIP() << "the file system gave no new folder the freed inode";
        ASSERT_EQ(reused, "");
        for (int i = 0; i < 20; ++i) write_file(projects / fmt::format("p{}.txt", i), "the user's work");
        ASSERT_EQ(::chmod(projects.c_str(), 0755), 0);
        ASSERT_EQ(in_child([&]() -> std::string {
                    if (!become_user()) return "cannot become the other user";
                    return ::rename(projects.c_str(), leftover.c_str()) == 0 ? "" : "rename failed";
                  }),
                  "");
      }

      testing::internal::CaptureStderr();
      startup::remove_stale_temporaries(data, temp.path());
      const std::string said = testing::internal::GetCapturedStderr();
      if (reused) {
        EXPECT_EQ(files_below(leftover), 20u) << "the user's folder at the leftover's name was not left whole";
        EXPECT_NE(said.find(leftover.string() + " was left as it is"), std::string::npos) << said;
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(leftover))) << "the leftover, still itself, stayed";
        EXPECT_EQ(said, "");
      }
      EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
    }
}

// Where the file system keeps neither a birth time nor a generation (ramfs),
// a killed move's copy is known by device and inode alone: it goes while it
// holds only what the move noted, and one that holds anything else (the
// owner's file another user moved into its 0777 folder) is left whole, with
// a line that says why.
TEST(StaleTemporaries, ACopyOnAFileSystemWithoutLifetimesGoesOnlyWhileItHoldsWhatWasNoted) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  TempDir base("korv-stale-share"), home("korv-stale-home"), temp("korv-stale-tmp");
  const fs::path data = home / ".korv", from = base / "other-disk", share = base / "share";
  write_file(data / "config.json", R"({"secret":"s"})");
  data::ScopedHomeFolder scope(home.path());
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
  Mounted other_disk(from, "tmpfs", "size=8m,mode=0755");
  Mounted shared(share, "ramfs", "mode=0777");
  if (!other_disk.mounted() || !shared.mounted())
    GTEST_SKIP() << "cannot mount a tmpfs and a ramfs here: " << other_disk.error() << shared.error();
  for (const bool put_inside : {false, true}) {
    SCOPED_TRACE(put_inside ? "the owner's file put inside" : "left alone");
    for (const auto& name : entry_names(share)) fs::remove_all(share / name);
    write_file(share / "notes.txt", "the user's notes");
    fs::remove_all(from / "tree");
    for (int i = 0; i < 5; ++i) write_file(from / fmt::format("tree/sub/t{}.txt", i), "moved");
    ASSERT_EQ(::chmod((from / "tree/sub").c_str(), 0777), 0);
    const std::string report = in_child([&]() -> std::string {
      if (!die_at_syscall(__NR_syncfs)) return "no filter";
      (void)file_browser::fs_move_item((from / "tree").string(), share.string());
      return "not killed";
    });
    ASSERT_NE(report.find("ended abnormally"), std::string::npos) << report;
    const fs::path leftover = leftover_in(share, ".korv-move-");
    ASSERT_FALSE(leftover.empty()) << "the kill left nothing";
    ASSERT_EQ(files_below(leftover), 5u);
    if (put_inside) {
      ASSERT_EQ(in_child([&]() -> std::string {
                  if (!become_user()) return "cannot become the other user";
                  return ::rename((share / "notes.txt").c_str(), (leftover / "sub/notes.txt").c_str()) == 0
                             ? ""
                             : "rename inside failed";
                }),
                "");
    }

    testing::internal::CaptureStderr();
    startup::remove_stale_temporaries(data, temp.path());
    const std::string said = testing::internal::GetCapturedStderr();
    if (put_inside) {
      EXPECT_EQ(read_file(leftover / "sub/notes.txt"), "the user's notes");
      EXPECT_EQ(files_below(leftover), 6u) << "the copy was not left whole";
      EXPECT_NE(said.find(leftover.string() +
                          " was left as it is: a save cut short made a folder there, but this file system keeps no "
                          "birth time or generation"),
                std::string::npos)
          << said;
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(leftover))) << "the leftover, holding only what was noted, stayed";
      EXPECT_EQ(said, "");
    }
    EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
  }
}

}  // namespace
}  // namespace korv::test
