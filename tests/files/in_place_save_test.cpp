// Saves that write a file in place (it has other links, another owner, an
// attribute, or its folder takes no new name), cut short by a kill between
// their write and their truncate, and the next start that settles them; two
// copies of the program saving one file in place at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>

#include "core/call_sent.hpp"
#include "data/data_folder.hpp"
#include "data/save_record.hpp"
#include "data/write_lock.hpp"
#include "files/file_ops.hpp"
#include "files/user_file_save.hpp"
#include "startup/stale_temporaries.hpp"
#include "support/child_run.hpp"
#include "support/flock_holder.hpp"
#include "support/mounted.hpp"
#include "support/syscall_hold.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "support/skipped_row.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Text of `size` bytes in lines, different for each `seed`.
std::string lines(std::size_t size, char seed) {
  std::string out;
  for (int n = 0; out.size() < size; ++n) out += fmt::format("{} line {} of the {} save\n", seed, n, seed);
  out.resize(size);
  return out;
}

// The text writer `seed` saves in round `round`: its own lines, of a
// length that changes each round; a length of its own, so that a mix of two
// shows in size or bytes, or the same length as the other writer's, so that
// a mix shows in the bytes alone.
std::string writer_text(char seed, int round, bool one_length) {
  const std::size_t size =
      (seed == 'a' || one_length ? 120'000 : 90'000) + static_cast<std::size_t>(round * 7'919 % 80'000);
  return fmt::format("{} round {}\n", seed, round) + lines(size, seed);
}

bool become_nobody() { return ::setresgid(kNobody, kNobody, kNobody) == 0 && ::setresuid(kNobody, kNobody, kNobody) == 0; }

struct Tie {
  std::string name;
  // Makes the file one that is written in place: "" when made, else why not here.
  std::function<std::string(const fs::path& file)> make;
  bool as_nobody = false;  // the folder takes no new name: the owner of the file plays another user
};

const bool kRunsAsRoot = ::geteuid() == 0;

std::vector<Tie> in_place_ties() {
  return {
      {"a second link",
       [](const fs::path& f) {
         fs::create_hard_link(f, f.parent_path() / "other-name.txt");
         return std::string();
       }},
      {"another owner",
       [](const fs::path& f) {
         if (!kRunsAsRoot) return std::string("a file of another owner needs root");
         return ::chown(f.c_str(), kNobody, kNobody) == 0 ? "" : std::string("chown failed");
       }},
      {"a user attribute",
       [](const fs::path& f) {
         if (::setxattr(f.c_str(), "user.team", "shared", 6, 0) != 0)
           return std::string("no user attributes here: ") + std::strerror(errno);
         return std::string();
       }},
      {"a folder that takes no new name",
       [](const fs::path& f) {
         if (!kRunsAsRoot) return std::string("playing another user's folder needs root");
         ::chmod(f.c_str(), 0666);
         ::chmod(f.parent_path().c_str(), 0555);
         return std::string();
       },
       true},
  };
}

class InPlaceSave : public ::testing::Test {
 protected:
  InPlaceSave() { ::chmod(tmp.path().c_str(), 0755); }

  // A fresh folder with `a.txt` of `old` bytes, tied as `tie` says; "" or why not.
  std::string prepare(const Tie& tie, const std::string& old) {
    fs::remove_all(tmp.path());
    fs::create_directories(folder);
    fs::create_directories(data);
    ::chmod(tmp.path().c_str(), 0755);
    write_file(file, old);
    if (tie.as_nobody) {
      for (const fs::path& p : {home, data})
        if (::chown(p.c_str(), kNobody, kNobody) != 0) return "chown failed";
    }
    return tie.make(file);
  }

  // A save of `content` in a child, killed at its truncate; "" when killed there.
  std::string killed_save(const std::string& content, bool binary, bool as_nobody) {
    const std::string report = in_child([&]() -> std::string {
      if (as_nobody && !become_nobody()) return "cannot become nobody";
      if (!die_at_syscall(__NR_ftruncate)) return "no filter";
      auto saved = binary ? file_browser::fs_write_binary_file(
                                file.string(), Bytes{std::vector<std::uint8_t>(content.begin(), content.end())})
                          : file_browser::fs_write_text_file(file.string(), content);
      return saved ? "not killed" : "failed: " + saved.error();
    });
    return report.find("ended abnormally") != std::string::npos && report.find("not killed") == std::string::npos
               ? ""
               : report;
  }

  // The next start's sweep, as the user who saved.
  void start_again(bool as_nobody) {
    if (!as_nobody) return startup::remove_stale_temporaries(data, tmp / "no-temp");
    ASSERT_EQ(in_child([&]() -> std::string {
                if (!become_nobody()) return "cannot become nobody";
                startup::remove_stale_temporaries(data, tmp / "no-temp");
                return "";
              }),
              "");
  }

  TempDir tmp{"korv-inplace"};
  const fs::path home = tmp / "home", data = home / ".korv", folder = tmp / "docs", file = folder / "a.txt";
  data::ScopedHomeFolder scope{home};
};

// Killed after the new bytes went over the old and before the truncate: the
// file holds the new content followed by the old tail. The next start finishes
// the write from the complete copy, in place (the file keeps its inode, links,
// owner and attribute), and removes the copy and the record.
TEST_F(InPlaceSave, AKillBeforeTheTruncateLeavesTheFileNewAfterTheNextStart) {
  const std::string old = lines(62'000, 'o'), fresh = lines(4'200, 'n');
  for (const auto& tie : in_place_ties()) {
    for (bool binary : {false, true}) {
      SCOPED_TRACE(tie.name + (binary ? ", binary" : ", text"));
      if (auto why = prepare(tie, old); !why.empty()) {
        skipped_row(tie.name, why);
        break;
      }
      const auto names = entry_names(folder);
      struct stat before {}, after {};
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
      ASSERT_EQ(killed_save(fresh, binary, tie.as_nobody), "");
      ASSERT_EQ(read_file(file), fresh + old.substr(fresh.size())) << "not killed between the write and the truncate";

      start_again(tie.as_nobody);
      EXPECT_TRUE(read_file(file) == fresh) << "the file is neither old nor new";
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_nlink, before.st_nlink);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_mode, before.st_mode);
      if (tie.name == "a second link") {
        EXPECT_TRUE(read_file(folder / "other-name.txt") == fresh);
      }
      char value[16] = {};
      if (tie.name == "a user attribute") {
        EXPECT_EQ(std::string(value, std::max<ssize_t>(0, ::getxattr(file.c_str(), "user.team", value, sizeof value))),
                  "shared");
      }
      EXPECT_EQ(entry_names(folder), names) << "the copy beside it stays";
      EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
      EXPECT_FALSE(fs::exists(data / "recovered-saves"));
    }
  }
}

// The other side: where the file may have been written by something else
// since the kill, or the copy is no longer what the save wrote, nothing is
// written over the file and the copy stays where the user finds it: beside
// the file under a visible name that says what it is, or moved out of the
// data folder's records to "recovered-saves", never over an earlier kept
// copy; both named in one line on standard error that says what happened.
TEST_F(InPlaceSave, AFileChangedSinceTheKillKeepsItsCopyAndIsNamed) {
  const std::string old = lines(62'000, 'o'), fresh = lines(4'200, 'n');
  const Tie linked = in_place_ties()[0], no_new_name = in_place_ties()[3];
  // A cut where the old and the new byte differ, so the file's new head ends there.
  std::size_t cut = 2'100;
  while (old[cut] == fresh[cut]) ++cut;
  auto append = [](const fs::path& p) { std::ofstream(p, std::ios::app) << "another program's line\n"; };
  const fs::path beside = folder / "a.txt.recovered", recovered = data / "recovered-saves/a.txt";
  const std::string earlier = "an earlier kept copy";
  auto earlier_kept = [&](const fs::path& at) {
    fs::create_directories(at.parent_path());
    write_file(at, earlier);
    // Of the user who starts again.
    struct stat owner {};
    ::stat(data.c_str(), &owner);
    for (const fs::path& p : {at.parent_path(), at}) (void)::chown(p.c_str(), owner.st_uid, owner.st_gid);
  };
  struct Case {
    std::string name;
    const Tie& tie;
    std::function<void(const fs::path& copy)> after_kill;
    std::string said;  // in the line on standard error
    std::function<fs::path(const fs::path& copy)> kept;  // where the copy is then
    fs::path earlier;  // an earlier kept copy that stays as it was
  };
  auto at = [](fs::path p) { return [p](const fs::path&) { return p; }; };
  auto stays = [](const fs::path& copy) { return copy; };
  const Case cases[] = {
      {"another program wrote the file", linked, [&](const fs::path&) { append(file); }, "it has been written since",
       at(beside), {}},
      {"another file took its name", linked,
       [&](const fs::path&) {
         write_file(folder / "new-a.txt", "another file");
         fs::rename(folder / "new-a.txt", file);
       },
       "another file has its name now", at(beside), {}},
      {"the copy was changed", linked, [&](const fs::path& copy) { append(copy); }, "was not found whole", stays, {}},
      {"the copy was changed at its size", linked,
       [&](const fs::path& copy) {
         std::string bytes = read_file(copy);
         bytes[bytes.size() / 2] ^= 1;
         write_file(copy, bytes);
       },
       "was not found whole", stays, {}},
      {"the write was cut inside its bytes", linked,
       [&](const fs::path&) { write_file(file, fresh.substr(0, cut) + old.substr(cut)); },
       fmt::format("its write was cut short after {} of its 4200 bytes", cut), at(beside), {}},
      {"an earlier kept copy has the name", linked,
       [&](const fs::path&) {
         earlier_kept(beside);
         append(file);
       },
       "it has been written since", at(folder / "a.txt.recovered (2)"), beside},
      {"the staged copy of a folder that takes no new name", no_new_name, [&](const fs::path&) { append(file); },
       "it has been written since", at(recovered), {}},
      {"an earlier copy in recovered-saves", no_new_name,
       [&](const fs::path&) {
         earlier_kept(recovered);
         append(file);
       },
       "it has been written since", at(data / "recovered-saves/a.txt (2)"), recovered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (auto why = prepare(c.tie, old); !why.empty()) {
      skipped_row(c.name, why);
      continue;
    }
    const auto names = entry_names(folder);
    ASSERT_EQ(killed_save(fresh, false, c.tie.as_nobody), "");
    fs::path copy;
    for (const auto& name : entry_names(folder))
      if (!names.contains(name)) copy = folder / name;
    for (const auto& name : entry_names(data / "pending-saves"))
      if (name.ends_with(".new")) copy = data / "pending-saves" / name;
    ASSERT_FALSE(copy.empty()) << "no copy of the new content";
    ASSERT_TRUE(read_file(copy) == fresh);
    c.after_kill(copy);
    const std::string changed = read_file(file), copied = read_file(copy);

    testing::internal::CaptureStderr();
    start_again(c.tie.as_nobody);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(read_file(file) == changed) << "written over";
    const fs::path kept = c.kept(copy);
    EXPECT_TRUE(read_file(kept) == copied) << kept;
    if (!c.earlier.empty()) {
      EXPECT_EQ(read_file(c.earlier), earlier) << "an earlier kept copy was replaced";
    }
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_NE(said.find(file.string()), std::string::npos) << said;
    EXPECT_NE(said.find(kept.string() + "\n"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
  }
}

// A child of this process holding the write lock of `file` as another copy
// of the program saving it does, until the holder goes.
class CopyWriting {
 public:
  explicit CopyWriting(const fs::path& file) {
    int held[2], release[2];
    if (::pipe2(held, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(held[0]);
      ::close(release[1]);
      struct stat st {};
      ::stat(file.c_str(), &st);
      const auto lock = data::lock_write_in_place(st, "a.txt");
      char c = lock ? 1 : 0;
      (void)!::write(held[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    char c = 0;
    held_ = pid_ > 0 && ::read(held[0], &c, 1) == 1 && c == 1;
    ::close(held[0]);
    release_ = release[1];
  }
  ~CopyWriting() {
    ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// At the next start another process holds a lock of the file. Another
// user's flock on the file itself (it may only read it) is no copy of the
// program: the write is finished. Another copy saving the file now holds
// its write lock: the start says so and leaves the record to a later start,
// which finishes the write once that copy is done.
TEST_F(InPlaceSave, AStartFinishesBesideAnotherUsersLockAndLeavesAnotherCopysToALaterStart) {
  const std::string old = lines(62'000, 'o'), fresh = lines(4'200, 'n'), later = lines(3'000, 'l');
  ASSERT_EQ(prepare(in_place_ties()[0], old), "");
  ASSERT_EQ(killed_save(fresh, false, false), "");
  {
    FlockHolder other_user(file, kNobody);
    ASSERT_EQ(other_user.error(), "");
    testing::internal::CaptureStderr();
    start_again(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(read_file(file) == fresh) << "left unfinished behind another user's lock";
    EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
  }

  ASSERT_EQ(killed_save(later, false, false), "");
  const std::string cut = read_file(file);
  {
    CopyWriting other_copy(file);
    ASSERT_TRUE(other_copy.held());
    testing::internal::CaptureStderr();
    start_again(false);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "[Files] A save of " + file.string() +
                        " was cut short and is left for the next start: Another copy of the program is still writing "
                        "a.txt\n");
    EXPECT_TRUE(read_file(file) == cut) << "written while another copy writes it";
    EXPECT_EQ(entry_names(data / "pending-saves").size(), 1u) << "the record was not left for the next start";
  }
  start_again(false);
  EXPECT_TRUE(read_file(file) == later) << "the next start did not finish the write";
  EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
  EXPECT_EQ(entry_names(data / std::string(data::kLocksFolder)), std::set<std::string>{}) << "a lock file stays";
}

// A save in place waiting for another copy's write lock, its whole new
// content in its copy, is cut short there (killed, as a quit past its bound
// leaves it): the file keeps its earlier content, and the next start keeps
// the copy beside it under a visible name and says so. A copy changed by
// hand since (cut, a byte changed, grown, rewritten at its size) is not the
// save's new content: it is left where it is, and named as not found whole.
// Where the other copy lets go in time, the save goes through and leaves
// nothing to keep.
TEST_F(InPlaceSave, ASaveCutWhileItWaitsForAnotherCopysLockIsKeptAtTheNextStart) {
  const std::string old = lines(62'000, 'o'), fresh = lines(4'200, 'n');
  struct Row {
    std::string name;
    bool cut;
    std::function<std::string(std::string)> change;  // what the copy holds at the next start
  };
  const Row rows[] = {
      {"cut while it waits", true, {}},
      {"cut, its copy truncated since", true, [](std::string b) { return b.substr(0, b.size() / 2); }},
      {"cut, a byte of its copy changed since", true,
       [](std::string b) {
         b[b.size() / 2] ^= 1;
         return b;
       }},
      {"cut, its copy appended to since", true, [](std::string b) { return b + "another line\n"; }},
      {"cut, its copy rewritten at its size since", true, [](std::string b) { return std::string(b.size(), 'r'); }},
      {"the other copy lets go", false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(prepare(in_place_ties()[0], old), "");
    const auto names = entry_names(folder);
    // The saver is forked before the other copy, so that it holds nothing of
    // that copy's (the pipe that lets it go); it saves once told.
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t saver = ::fork();
    if (saver == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(4);
      auto saved = file_browser::fs_write_text_file(file.string(), fresh);
      ::_exit(saved ? 0 : 3);
    }
    ASSERT_GT(saver, 0);
    ::close(go[0]);
    auto other_copy = std::make_unique<CopyWriting>(file);
    const bool held = other_copy->held();
    (void)!::write(go[1], "g", 1);
    ::close(go[1]);
    if (!held) ::kill(saver, SIGKILL);
    ASSERT_TRUE(held);
    auto staged = [&] {
      const fs::path records = data / "pending-saves";
      std::error_code ec;
      for (const auto& record : fs::directory_iterator(records, ec))
        for (const auto& e : data::save_record::decode(read_file(record.path())))
          if (e.kind == data::save_record::Kind::Staged) return true;
      return false;
    };
    // Well within the lock's wait of 10 s.
    const bool waiting = wait_until(staged, std::chrono::seconds(8));
    int status = 0;
    if (row.cut || !waiting) ::kill(saver, SIGKILL);
    else other_copy.reset();
    ASSERT_EQ(::waitpid(saver, &status, 0), saver);
    ASSERT_TRUE(waiting) << "the save never noted its copy whole";
    if (row.cut) {
      ASSERT_TRUE(WIFSIGNALED(status));
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    fs::path copy;
    for (const auto& name : entry_names(folder))
      if (!names.contains(name)) copy = folder / name;
    std::string copied = fresh;
    if (row.change) {
      ASSERT_FALSE(copy.empty()) << "no copy beside the file";
      ASSERT_TRUE(read_file(copy) == fresh);
      copied = row.change(fresh);
      write_file(copy, copied);
    }

    testing::internal::CaptureStderr();
    start_again(false);
    const std::string said = testing::internal::GetCapturedStderr();
    const fs::path kept = folder / "a.txt.recovered";
    if (!row.cut) {
      EXPECT_EQ(said, "");
      EXPECT_TRUE(read_file(file) == fresh);
      EXPECT_EQ(entry_names(folder), names);
    } else if (!row.change) {
      EXPECT_EQ(said, "[Files] A save of " + file.string() +
                          " was cut short before it wrote the file, which keeps its earlier content; its new content "
                          "is kept in " + kept.string() + "\n");
      EXPECT_TRUE(read_file(file) == old);
      EXPECT_TRUE(read_file(kept) == fresh);
      auto with_kept = names;
      with_kept.insert(kept.filename());
      EXPECT_EQ(entry_names(folder), with_kept);
    } else {
      EXPECT_EQ(said, "[Files] A save of " + file.string() +
                          " was cut short before it wrote the file, which keeps its earlier content; its new content "
                          "was not found whole in " + copy.string() + ", which is left as it is\n");
      EXPECT_TRUE(read_file(file) == old);
      EXPECT_TRUE(read_file(copy) == copied) << "the changed copy was not left as it is";
      EXPECT_FALSE(fs::exists(kept)) << "a changed copy was kept as the save's new content";
    }
    EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
  }
}

// A folder renamed since the kill, and another folder made at its path: the
// start says so, writes nothing in the new folder and takes nothing from the
// old one, where the file and its copy are as the kill left them.
TEST_F(InPlaceSave, AFolderRenamedSinceTheKillIsSaidSo) {
  const std::string old = lines(62'000, 'o'), fresh = lines(4'200, 'n');
  ASSERT_EQ(prepare(in_place_ties()[0], old), "");
  const auto names = entry_names(folder);
  ASSERT_EQ(killed_save(fresh, false, false), "");
  const auto left = entry_names(folder);
  const fs::path moved = tmp / "docs-moved";
  fs::rename(folder, moved);
  fs::create_directories(folder);
  write_file(file, "a new file at the old path");

  testing::internal::CaptureStderr();
  start_again(false);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("renamed or replaced since"), std::string::npos) << said;
  EXPECT_EQ(said.find("not found whole"), std::string::npos) << said;
  EXPECT_EQ(read_file(file), "a new file at the old path");
  EXPECT_EQ(entry_names(moved), left) << "the copy stays beside the file it was made for";
  for (const auto& name : left)
    if (!names.contains(name)) {
      EXPECT_TRUE(read_file(moved / name) == fresh);
      EXPECT_NE(said.find(name), std::string::npos) << said;
    }
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// Killed after the file took the whole new content and the copy went, before
// the record did: the next start finds the file whole (its size and SHA-256
// as recorded) and says nothing. The same file with one byte changed is not
// the new content: that is said.
TEST_F(InPlaceSave, AWholeFileAfterTheCopysRemovalGivesNoLine) {
  const std::string old = lines(62'000, 'o'), fresh = lines(4'200, 'n');
  std::string near = fresh;
  near[1'000] ^= 1;
  for (const auto& [now, said] : {std::pair{fresh, std::string()},
                                  std::pair{near, std::string("its new content was not found whole")}}) {
    SCOPED_TRACE(said.empty() ? "whole" : "one byte changed");
    ASSERT_EQ(prepare(in_place_ties()[0], old), "");
    const auto names = entry_names(folder);
    ASSERT_EQ(killed_save(fresh, false, false), "");
    // What the save does next: the truncate, then the copy's removal.
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(fresh.size())), 0);
    if (now != fresh) {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(1'000);
      f.put(near[1'000]);
    }
    for (const auto& name : entry_names(folder))
      if (!names.contains(name)) fs::remove(folder / name);

    testing::internal::CaptureStderr();
    start_again(false);
    const std::string line = testing::internal::GetCapturedStderr();
    if (said.empty()) {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_NE(line.find(said), std::string::npos) << line;
    }
    EXPECT_TRUE(read_file(file) == now);
    EXPECT_EQ(entry_names(folder), names);
    EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
  }
}

// A write in place that a failing disk cuts off: one refused before the first
// byte changes (no room, a refused first write) leaves the file as it was
// and no copy; one refused after (the truncate) keeps the copy beside the
// file under a visible name and says the file may have changed.
TEST_F(InPlaceSave, AWriteRefusedPartWayKeepsItsCopyAndSaysSo) {
  const std::string old = lines(62'000, 'o'), fresh = lines(4'200, 'n');
  struct Case {
    std::string name;
    long call;
    int error;
    bool changed;
  };
  const Case cases[] = {
      {"no room", __NR_fallocate, ENOSPC, false},
      {"the first write refused", __NR_pwrite64, EIO, false},
      {"the truncate refused", __NR_ftruncate, EIO, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(prepare(in_place_ties()[0], old), "");
    const auto names = entry_names(folder);
    const std::string report = in_child([&]() -> std::string {
      if (!fail_syscall(c.call, c.error)) return "no filter";
      auto saved = file_browser::fs_write_text_file(file.string(), fresh);
      return saved ? "saved" : saved.error();
    });
    const std::string expected = "Cannot write file: " + std::string(std::strerror(c.error));
    EXPECT_TRUE(report.starts_with(expected)) << report;
    const fs::path kept = folder / "a.txt.recovered";
    if (c.changed) {
      EXPECT_NE(report.find("the file may be incomplete"), std::string::npos) << report;
      EXPECT_NE(report.find(kept.string()), std::string::npos) << report;
      EXPECT_TRUE(read_file(kept) == fresh);
      auto with_kept = names;
      with_kept.insert(kept.filename());
      EXPECT_EQ(entry_names(folder), with_kept);
    } else {
      EXPECT_EQ(report, expected);
      EXPECT_TRUE(read_file(file) == old);
      EXPECT_EQ(entry_names(folder), names);
    }
    EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
  }
}

// The data folder's disk is full (a new folder there fails with ENOSPC) and
// the save in place is of a file on another disk: with its "locks" and
// "pending-saves" made at start, the save takes its lock and records itself;
// without them its lock cannot be made, and it fails saying why, the file
// unchanged. A disk out of inodes takes no lock file nor record either: the
// save goes on unrecorded, saying so, under the lock that needs no file.
TEST_F(InPlaceSave, ASaveInPlaceLocksOnceTheDataFoldersDiskIsFull) {
  const std::string old = lines(62'000, 'o'), fresh = lines(4'200, 'n');
  enum class Disk { FoldersMadeAtStart, NoStartSince, OutOfInodes };
  for (const Disk disk : {Disk::FoldersMadeAtStart, Disk::NoStartSince, Disk::OutOfInodes}) {
    SCOPED_TRACE(disk == Disk::FoldersMadeAtStart ? "the folders made at start"
                 : disk == Disk::NoStartSince     ? "no start since the data folder was made"
                                                  : "the folders made at start, then no inode left");
    ASSERT_EQ(prepare(in_place_ties()[0], old), "");
    std::optional<test::Mounted> small_disk;
    if (disk == Disk::OutOfInodes) {
      small_disk.emplace(data, "tmpfs", "size=1m,nr_inodes=64,mode=0700");
      if (!small_disk->mounted()) {
        skipped_row("out of inodes", "cannot mount a tmpfs here: " + small_disk->error());
        continue;
      }
    }
    write_file(data / "config.json", "{}");
    if (disk != Disk::NoStartSince) data::make_save_folders();
    if (disk == Disk::OutOfInodes) {
      for (int n = 0;; ++n) {
        const int fd = ::open((data / fmt::format("fill-{}", n)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
          ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
          break;
        }
        ::close(fd);
      }
    }
    testing::internal::CaptureStderr();
    const std::string report = in_child([&]() -> std::string {
      if (disk != Disk::OutOfInodes && (!fail_syscall(__NR_mkdir, ENOSPC) || !fail_syscall(__NR_mkdirat, ENOSPC)))
        return "no filter";
      auto saved = file_browser::fs_write_text_file(file.string(), fresh);
      return saved ? "saved" : saved.error();
    });
    const std::string said = testing::internal::GetCapturedStderr();
    small_disk.reset();
    if (disk == Disk::NoStartSince) {
      EXPECT_EQ(report, "Cannot write file: Failed to lock a.txt: No space left on device");
      EXPECT_TRUE(read_file(file) == old);
    } else {
      EXPECT_EQ(report, "saved");
      EXPECT_TRUE(read_file(file) == fresh);
      if (disk == Disk::OutOfInodes) {
        EXPECT_NE(said.find("goes on unrecorded (No space left on device)"), std::string::npos) << said;
      } else {
        EXPECT_EQ(said.find("unrecorded"), std::string::npos) << said;
      }
    }
    EXPECT_EQ(entry_names(folder), (std::set<std::string>{"a.txt", "other-name.txt"}));
  }
}

// The lock that needs no file (the data folder's disk has no inode left)
// keeps out the holders of lock files, and they keep it out: one write in
// place at a time whichever lock each could take.
TEST_F(InPlaceSave, ALockWithoutRoomForItsFileAndALockFileExcludeEachOther) {
  ASSERT_EQ(prepare(in_place_ties()[0], "old"), "");
  test::Mounted small_disk(data, "tmpfs", "size=1m,nr_inodes=64,mode=0700");
  if (!small_disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small_disk.error();
  write_file(data / "config.json", "{}");
  data::make_save_folders();
  int filled = 0;
  for (;; ++filled) {
    const int fd = ::open((data / fmt::format("fill-{}", filled)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) break;
    ::close(fd);
  }
  ASSERT_GT(filled, 0);
  struct stat a {}, b {};
  ASSERT_EQ(::stat(file.c_str(), &a), 0);
  ASSERT_EQ(::stat((folder / "other-name.txt").c_str(), &b), 0);
  b.st_ino += 1;  // another file's lock
  // One inode freed: a lock file for the first, none left for the second.
  fs::remove(data / fmt::format("fill-{}", filled - 1));
  {
    auto with_file = data::lock_write_in_place(a, "a.txt", std::chrono::milliseconds(0));
    ASSERT_TRUE(with_file) << with_file.error();
    EXPECT_EQ(entry_names(data / "locks").size(), 1u) << "the first took no lock file";
    auto without = data::lock_write_in_place(b, "b.txt", std::chrono::milliseconds(0));
    ASSERT_FALSE(without) << "a lock without a file was taken beside a lock file";
    EXPECT_EQ(without.error(), "Another copy of the program is still writing b.txt");
  }
  // The inode is back in the lock file's place: filled again.
  {
    const int fd = ::open((data / "fill-again").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto without = data::lock_write_in_place(b, "b.txt", std::chrono::milliseconds(0));
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(entry_names(data / "locks"), std::set<std::string>{});
  auto again = data::lock_write_in_place(b, "b.txt", std::chrono::milliseconds(0));
  ASSERT_FALSE(again) << "two locks without a file at once";
  struct stat c = a;
  c.st_ino += 2;
  auto beside = data::lock_write_in_place(c, "c.txt", std::chrono::milliseconds(0));
  ASSERT_FALSE(beside) << "a lock beside the one without a file";
}

// A write in place refused part-way whose copy cannot be moved where the
// user finds it (the file's folder takes no new name, and the data folder's
// "recovered-saves" cannot be made): the answer names the copy where it is,
// and the save's record stays, so that no sweep takes the copy for a
// leftover; the next start finishes the write from it.
TEST_F(InPlaceSave, AWriteRefusedPartWayWhoseCopyCannotMoveKeepsItsRecord) {
  const std::string old = lines(62'000, 'o'), fresh = lines(4'200, 'n');
  const Tie tie = in_place_ties()[3];
  if (auto why = prepare(tie, old); !why.empty()) GTEST_SKIP() << why;
  write_file(data / "recovered-saves", "a file in the way");
  const std::string report = in_child([&]() -> std::string {
    if (!become_nobody()) return "cannot become nobody";
    if (!fail_syscall(__NR_ftruncate, EIO)) return "no filter";
    auto saved = file_browser::fs_write_text_file(file.string(), fresh);
    return saved ? "saved" : saved.error();
  });
  const std::string head = "Cannot write file: " + std::string(std::strerror(EIO)) +
                           " (the file may be incomplete; its new content is kept in ";
  ASSERT_TRUE(report.starts_with(head) && report.ends_with(")")) << report;
  const fs::path copy = report.substr(head.size(), report.size() - head.size() - 1);
  EXPECT_EQ(copy.parent_path(), data / "pending-saves");
  EXPECT_TRUE(read_file(copy) == fresh) << copy;
  std::set<std::string> records;
  for (const auto& name : entry_names(data / "pending-saves"))
    if (name != copy.filename()) records.insert(name);
  EXPECT_FALSE(records.empty()) << "the record of the copy went";

  start_again(true);
  EXPECT_TRUE(read_file(file) == fresh) << "the next start lost the save's text";
  EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
}

#if defined(__x86_64__)
// Two copies of the program save one linked file in place at nearly the same
// moment, the first held just before its truncate: the second waits for the
// first to end, and the file holds one save's content whole.
TEST_F(InPlaceSave, TwoCopiesSavingOneFileInPlaceLeaveOneSaveWhole) {
  const std::string first = lines(4'800, 'f'), second = lines(10'500, 's');
  ASSERT_EQ(prepare(in_place_ties()[0], lines(20'000, 'o')), "");
  SyscallHold hold([](const greg_t* regs) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", static_cast<int>(regs[REG_RDI]));
    return ::syscall(SYS_truncate, path, static_cast<off_t>(regs[REG_RSI]));
  });
  auto save_in_child = [&](const std::string& content, bool held) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (held && !SyscallHold::arm(__NR_ftruncate)) ::_exit(2);
      const bool saved = file_browser::fs_write_text_file(file.string(), content).has_value();
      if (held) hold.done();
      ::_exit(saved ? 0 : 1);
    }
    return pid;
  };
  const pid_t held = save_in_child(first, true);
  ASSERT_GT(held, 0);
  // Whatever fails below, no child is left held.
  struct Reaped {
    std::vector<pid_t> pids;
    ~Reaped() {
      for (pid_t pid : pids)
        if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reaped{{held}};
  ASSERT_TRUE(hold.wait_held()) << "the first save never reached its truncate";
  const pid_t other = save_in_child(second, false);
  ASSERT_GT(other, 0);
  reaped.pids.push_back(other);
  // The second save waits for the file's lock (it sleeps between tries);
  // were nothing to hold it back, it would end.
  int other_status = -1;
  auto ended_or_waiting = [&] {
    if (::waitpid(other, &other_status, WNOHANG) == other) return true;
    std::ifstream syscall_now("/proc/" + std::to_string(other) + "/syscall");
    long nr = -1;
    return syscall_now >> nr && nr == __NR_clock_nanosleep;
  };
  ASSERT_TRUE(wait_until(ended_or_waiting, kBusyMachineWait, std::chrono::milliseconds(1)));
  // The race was met: the second save came while the first held the file.
  EXPECT_EQ(other_status, -1) << "the second save ended while the first one was held: it never met its lock";
  hold.release();
  int held_status = 0;
  ::waitpid(held, &held_status, 0);
  if (other_status == -1) ::waitpid(other, &other_status, 0);
  EXPECT_TRUE(WIFEXITED(held_status) && WEXITSTATUS(held_status) == 0) << held_status;
  EXPECT_TRUE(WIFEXITED(other_status) && WEXITSTATUS(other_status) == 0) << other_status;
  const std::string now = read_file(file);
  EXPECT_TRUE(now == first || now == second) << "a mix of " << now.size() << " bytes";
  EXPECT_TRUE(read_file(folder / "other-name.txt") == now);
}

// A start while another copy of the program is writing the file of a killed
// save in place (held at its first write): the killed save's record is left
// for the next start, its copy kept and the file not touched. That next
// start, the other save done, finds the file written since and keeps the
// copy where the user finds it.
TEST_F(InPlaceSave, ARecordWhoseFileAnotherCopyIsWritingWaitsForTheNextStart) {
  const std::string old = lines(62'000, 'o'), fresh = lines(4'200, 'n'), other = lines(9'000, 's');
  ASSERT_EQ(prepare(in_place_ties()[0], old), "");
  const auto names = entry_names(folder);
  ASSERT_EQ(killed_save(fresh, false, false), "");
  const auto killed_record = entry_names(data / "pending-saves");
  const std::string left = read_file(file);
  fs::path copy;
  for (const auto& name : entry_names(folder))
    if (!names.contains(name)) copy = folder / name;
  ASSERT_FALSE(copy.empty());

  // Made again as a pwritev, which is not held.
  SyscallHold hold([](const greg_t* regs) -> long {
    iovec piece{reinterpret_cast<void*>(regs[REG_RSI]), static_cast<std::size_t>(regs[REG_RDX])};
    return ::pwritev(static_cast<int>(regs[REG_RDI]), &piece, 1, static_cast<off_t>(regs[REG_R10]));
  });
  const pid_t writer = ::fork();
  if (writer == 0) {
    if (!SyscallHold::arm(__NR_pwrite64)) ::_exit(2);
    const bool saved = file_browser::fs_write_text_file(file.string(), other).has_value();
    hold.done();
    ::_exit(saved ? 0 : 1);
  }
  ASSERT_GT(writer, 0);
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reaped{writer};
  ASSERT_TRUE(hold.wait_held()) << "the other save never reached its write";

  start_again(false);
  EXPECT_TRUE(read_file(file) == left) << "written while another copy was writing it";
  EXPECT_TRUE(read_file(copy) == fresh) << "the copy went";
  for (const auto& record : killed_record) EXPECT_TRUE(fs::exists(data / "pending-saves" / record)) << record;

  hold.release();
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  reaped.pid = 0;  // reaped
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(read_file(file) == other);

  testing::internal::CaptureStderr();
  start_again(false);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(read_file(file) == other);
  EXPECT_TRUE(read_file(folder / "a.txt.recovered") == fresh);
  EXPECT_NE(said.find("it has been written since"), std::string::npos) << said;
  EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
}
#endif

}  // namespace
}  // namespace korv::test

namespace korv::test {
namespace {

// One writer of two copies on two home folders (so two write locks that
// never meet), in a child of its own that keeps only its two pipes: at each
// byte on `go` it saves its text of that round over the shared file and
// reports the answer as one line ("saved" or the error), until `go` closes.
pid_t start_writer(const fs::path& home, const fs::path& file, char seed, bool one_length, int go, int answers) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  constexpr int kGo = 100, kAnswers = 101;
  if (::dup2(go, kGo) < 0 || ::dup2(answers, kAnswers) < 0) ::_exit(2);
  ::close_range(3, kGo - 1, 0);
  ::close_range(kAnswers + 1, ~0U, 0);
  data::ScopedHomeFolder own_home(home);
  char byte = 0;
  for (int round = 0; ::read(kGo, &byte, 1) == 1; ++round) {
    auto saved = file_browser::fs_write_text_file(file.string(), writer_text(seed, round, one_length));
    const std::string line = (saved ? std::string("saved") : saved.error()) + "\n";
    if (::write(kAnswers, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
  }
  ::_exit(0);
}

struct Writer {
  char seed;
  int go = -1;
  FILE* answers = nullptr;
  pid_t pid = -1;
  // The answer of this round (without its line end), "" when the writer ended.
  std::string answer() const {
    char line[4096];
    if (!std::fgets(line, sizeof line, answers)) return "";
    std::string text = line;
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }
  // Ends the writer: its status, or -1 when it had to be killed.
  int end() {
    if (go >= 0) ::close(std::exchange(go, -1));
    if (answers) std::fclose(std::exchange(answers, nullptr));
    int status = -1;
    if (pid > 0 && ::waitpid(std::exchange(pid, -1), &status, 0) < 0) status = -1;
    return status;
  }
  ~Writer() {
    if (pid > 0) ::kill(pid, SIGKILL);
    end();
  }
};

// Two copies of the program on two home folders save one file in place at
// once, round after round. A save that answered "saved" found its text whole
// in the file when it ended: where both did, the file holds one of the two
// texts whole. One that found another writer's bytes says so and keeps its
// text whole beside the file. The writes met (some save said so) in each
// case: with texts of two lengths, and with texts of one length, where only
// the bytes tell a mix from a whole text.
TEST_F(InPlaceSave, TwoCopiesOnTwoHomeFoldersSayWhenTheirTextWasMixedAndKeepIt) {
  constexpr int kRounds = 300;
  constexpr auto kLimit = std::chrono::seconds(20);
  for (const bool one_length : {false, true}) {
    SCOPED_TRACE(one_length ? "texts of one length" : "texts of two lengths");
    ASSERT_EQ(prepare(in_place_ties()[0], lines(50'000, 'o')), "");
    const fs::path homes[] = {tmp / "home-a", tmp / "home-b"};
    for (const auto& h : homes) fs::create_directories(h / ".korv");
    Writer writers[] = {{'a'}, {'b'}};
    for (int i = 0; i < 2; ++i) {
      int go[2], answers[2];
      ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
      writers[i].pid = start_writer(homes[i], file, writers[i].seed, one_length, go[0], answers[1]);
      ::close(go[0]);
      ::close(answers[1]);
      writers[i].go = go[1];
      writers[i].answers = ::fdopen(answers[0], "r");
      ASSERT_GT(writers[i].pid, 0);
    }
    const std::string prefix = "Cannot write file: " + file.string() +
                               " was written by another program at the same time; your text is kept in ";
    int rounds = 0, both_saved = 0, said_so = 0;
    const auto end = std::chrono::steady_clock::now() + kLimit;
    for (; rounds < kRounds && std::chrono::steady_clock::now() < end; ++rounds) {
      for (auto& w : writers) ASSERT_EQ(::write(w.go, "g", 1), 1);
      std::string answer[2];
      for (int i = 0; i < 2; ++i) {
        answer[i] = writers[i].answer();
        ASSERT_NE(answer[i], "") << "writer " << writers[i].seed << " ended";
      }
      const std::string now = read_file(file);
      ASSERT_EQ(read_file(folder / "other-name.txt"), now) << "round " << rounds;
      for (int i = 0; i < 2; ++i) {
        if (answer[i] == "saved") continue;
        SCOPED_TRACE(fmt::format("round {}, writer {}", rounds, writers[i].seed));
        ASSERT_TRUE(answer[i].starts_with(prefix)) << answer[i];
        const fs::path kept = answer[i].substr(prefix.size());
        EXPECT_EQ(kept.parent_path(), folder);
        EXPECT_TRUE(read_file(kept) == writer_text(writers[i].seed, rounds, one_length)) << kept;
        fs::remove(kept);
        ++said_so;
      }
      if (answer[0] == "saved" && answer[1] == "saved") {
        ++both_saved;
        ASSERT_TRUE(now == writer_text('a', rounds, one_length) || now == writer_text('b', rounds, one_length))
            << "round " << rounds << ": both answered saved, the file holds a mix of " << now.size() << " bytes";
      }
    }
    for (auto& w : writers) {
      const int status = w.end();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_GE(rounds, 20);
    std::cerr << rounds << " rounds: " << both_saved << " with both saved, " << said_so << " saves said so\n";
    EXPECT_GT(said_so, 0) << "the two writers' saves never met: the test showed nothing";
    // Nothing but the file, its second name and the folder's own is left.
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_TRUE(entry.path().filename() == "a.txt" || entry.path().filename() == "other-name.txt") << entry.path();
  }
}

// Saves of one file that a quit left unrun, one right after another: the
// file is not touched, each text is kept beside it at the next start, which
// names each and then the newest.
TEST_F(InPlaceSave, SavesAQuitLeftUnrunAreEachKeptAndTheNewestNamed) {
  const std::string old = lines(1'000, 'o');
  ASSERT_EQ(prepare(in_place_ties()[0], old), "");
  const std::vector<std::string> texts = {lines(300, '1'), lines(200, '2'), lines(100, '3')};
  for (const auto& text : texts) ASSERT_TRUE(file_browser::keep_unrun_save(file.string(), text));
  EXPECT_TRUE(read_file(file) == old);

  testing::internal::CaptureStderr();
  start_again(false);
  const std::string said = testing::internal::GetCapturedStderr();
  std::string expected;
  std::vector<fs::path> kept;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    kept.push_back(folder / (i == 0 ? std::string("a.txt.recovered") : fmt::format("a.txt.recovered ({})", i + 1)));
    expected += "[Files] A save of " + file.string() +
                " was cut short before it wrote the file, which keeps its earlier content; its new content is kept "
                "in " + kept.back().string() + "\n";
  }
  expected += "[Files] Of the 3 saves of " + file.string() + " that were cut short, the newest is kept in " +
              kept.back().string() + "\n";
  EXPECT_EQ(said, expected);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(read_file(kept[i]) == texts[i]) << kept[i];
  EXPECT_TRUE(read_file(file) == old);
  EXPECT_EQ(entry_names(data / "pending-saves"), std::set<std::string>{});
}

// Saves of one file kept at quits are told apart by when they were sent,
// not by when they were kept or by their records' times: two copies of the
// program on one home may keep them in either order, and a file system that
// keeps whole seconds gives records kept in one second one time.
TEST_F(InPlaceSave, TheNewestOfSavesKeptAtAQuitIsTheLastOneSent) {
  struct Row {
    const char* name;
    std::vector<std::int64_t> sent_ns;  // of each save, in the order kept
    bool tie_record_times;
  };
  const Row rows[] = {
      {"kept in the reverse of the order sent", {3'000, 2'000, 1'000}, false},
      {"six in one whole second of the record's time", {1'000, 2'000, 3'000, 4'000, 5'000, 6'000}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string old = lines(1'000, 'o');
    ASSERT_EQ(prepare(in_place_ties()[0], old), "");
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < row.sent_ns.size(); ++i) {
      texts.push_back(lines(100 + i, static_cast<char>('a' + i)));
      call_sent::Scope sent(row.sent_ns[i]);
      ASSERT_TRUE(file_browser::keep_unrun_save(file.string(), texts.back()));
    }
    if (row.tie_record_times)
      for (const auto& e : fs::directory_iterator(data / "pending-saves")) {
        const struct timespec second[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), second, AT_SYMLINK_NOFOLLOW), 0);
      }
    const auto last_sent = std::max_element(row.sent_ns.begin(), row.sent_ns.end()) - row.sent_ns.begin();

    testing::internal::CaptureStderr();
    start_again(false);
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string newest = "the newest is kept in ";
    const auto at = said.find(newest);
    ASSERT_NE(at, std::string::npos) << said;
    const fs::path kept = said.substr(at + newest.size(), said.find('\n', at) - at - newest.size());
    EXPECT_TRUE(read_file(kept) == texts[static_cast<std::size_t>(last_sent)]) << said;
    EXPECT_TRUE(read_file(file) == old);
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().starts_with("a.txt.recovered")) fs::remove(e.path());
  }
}

// The kept text of a save of a file that did not exist says so, rather than
// that the file keeps an earlier content it never had.
TEST_F(InPlaceSave, AnUnrunSaveOfANewFileIsKeptAsTheTextOfAFileThatDidNotExist) {
  fs::create_directories(folder);
  fs::create_directories(data);
  const fs::path fresh_file = folder / "new.txt";
  ASSERT_TRUE(file_browser::keep_unrun_save(fresh_file.string(), "first words"));
  testing::internal::CaptureStderr();
  start_again(false);
  const std::string said = testing::internal::GetCapturedStderr();
  const fs::path kept = folder / "new.txt.recovered";
  EXPECT_EQ(said, "[Files] A save of " + fresh_file.string() +
                      " was cut short before it wrote the file, which did not exist before; its new content is kept "
                      "in " + kept.string() + "\n");
  EXPECT_EQ(read_file(kept), "first words");
  EXPECT_FALSE(fs::exists(fresh_file));
}

}  // namespace
}  // namespace korv::test
