// Saves over a file in place through the real program while another process
// holds a lock on that file: another copy of the program in the middle of
// its own write of it, or a process of another user that may only read it.
// The window answers other calls meanwhile; the other copy's write is waited
// for, the other user's lock is not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "data/data_folder.hpp"
#include "files/file_ops.hpp"
#include "support/e2e_beside.hpp"
#include "support/e2e_test.hpp"
#include "support/flock_holder.hpp"
#include "support/open_files.hpp"
#include "support/syscall_hold.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A home folder with its data folder, and "docs/a.txt" with a second link
// (so that a save writes it in place), all readable by other users.
struct Setting {
  test::TempDir tmp{"korv-save-locks"};
  const fs::path home = tmp / "home", docs = tmp / "docs", file = docs / "a.txt";
  Setting() {
    fs::create_directories(home / ".korv");
    fs::create_directories(docs);
    for (const fs::path& p : {tmp.path(), docs}) ::chmod(p.c_str(), 0755);
    test::write_file(file, std::string(62'000, 'o'));
    ::chmod(file.c_str(), 0644);
    fs::create_hard_link(file, docs / "other-name.txt");
  }
};

#if defined(__x86_64__)
// Another copy of the program saves the file in place and is held just
// before its truncate, with its write's lock taken. A save of the window
// then waits for it off the window's thread: get_home_dir answers as fast as
// alone, and once the other copy's write ends (let go when the window's save
// is seen holding the lock file and the probes have answered) the window's
// save goes through, after it.
TEST(SaveLocksE2e, TheWindowAnswersWhileASaveWaitsForAnotherCopysWrite) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
  Setting s;
  const std::string first(4'800, 'f'), second(10'500, 's');
  test::SyscallHold hold([](const greg_t* regs) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", static_cast<int>(regs[REG_RDI]));
    return ::syscall(SYS_truncate, path, static_cast<off_t>(regs[REG_RSI]));
  });
  const pid_t other = ::fork();
  if (other == 0) {
    data::ScopedHomeFolder scope(s.home);
    if (!test::SyscallHold::arm(__NR_ftruncate)) ::_exit(2);
    const bool saved = file_browser::fs_write_text_file(s.file.string(), first).has_value();
    hold.done();
    ::_exit(saved ? 0 : 1);
  }
  ASSERT_GT(other, 0);
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reaped{other};
  ASSERT_TRUE(hold.wait_held()) << "the other copy's save never reached its truncate";

  // The lock the other copy holds: its write's, in the data folder.
  struct stat held {};
  ASSERT_EQ(::stat(s.file.c_str(), &held), 0);
  const fs::path lock = s.home / ".korv" / "locks" /
                        (std::to_string(held.st_dev) + "-" + std::to_string(held.st_ino) + ".lock");
  ASSERT_TRUE(fs::exists(lock));

  test::E2eApp app({.home = s.home});
  ASSERT_TRUE(app.started()) << app.started().error();
  // The other copy's write ends once the window's save waits for its lock
  // and the probes beside it have answered.
  auto r = test::invoke_beside_held(
      app, {"fs_write_text_file", {{"path", s.file.string()}, {"content", second}}}, {"get_home_dir"},
      [&] { return test::holds_open(app.pid(), lock); }, [&] { hold.release(); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT((*r)["probe"]["ms"].get<double>(), test::beside_limit_ms(*r)) << r->dump();
  EXPECT_TRUE((*r)["probe"]["beforeSlow"].get<bool>()) << r->dump();
  EXPECT_TRUE((*r)["slow"].contains("value")) << r->dump();
  EXPECT_TRUE((*r)["held"]["slowWaited"].get<bool>() && (*r)["held"]["pendingAtRelease"].get<bool>())
      << "the save did not wait for the other copy's write: " << r->dump();
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(test::read_file(s.file) == second) << "the window's save, sent last, is not the content";
  EXPECT_TRUE(test::read_file(s.docs / "other-name.txt") == second);
}
#endif

// A process of another user who may only read the file holds flock(LOCK_EX)
// on it: the window's save neither waits for it nor fails.
TEST(SaveLocksE2e, AnotherUsersLockOnTheFileNeitherHoldsNorFailsTheSave) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  Setting s;
  test::FlockHolder holder(s.file, 65534);
  ASSERT_EQ(holder.error(), "");

  test::E2eApp app({.home = s.home});
  ASSERT_TRUE(app.started()) << app.started().error();
  const std::string fresh(4'200, 'n');
  auto r = test::invoke_beside(app, {"fs_write_text_file", {{"path", s.file.string()}, {"content", fresh}}},
                               {"get_home_dir"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)["slow"].contains("value")) << r->dump();
  EXPECT_LT((*r)["slow"]["ms"].get<double>(), 5'000) << "the save waited for the other user's lock";
  EXPECT_LT((*r)["probe"]["maxMs"].get<double>(), 5'000) << r->dump();
  EXPECT_TRUE(test::read_file(s.file) == fresh);
  EXPECT_TRUE(test::read_file(s.docs / "other-name.txt") == fresh);
}

}  // namespace
}  // namespace korv
