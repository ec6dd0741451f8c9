// The start-up sweep of temporaries that crashed or killed writers left.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "app/stale_temporaries.hpp"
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

  app::remove_stale_temporaries(data.path(), temp.path());
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.path), c.removed) << c.path;
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  ::close(fd);
  app::remove_stale_temporaries(data.path(), temp.path());
  EXPECT_FALSE(fs::exists(held)) << "its writer let go";
}

}  // namespace
}  // namespace korv::test
