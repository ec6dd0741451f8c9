// Running a child to its end: both streams drained together, input, deadline.
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "shell_options.hpp"

namespace korv::process {
namespace {

using namespace std::chrono_literals;

using test::shell;

TEST(ProcessRun, LargeOutputOnBothStreamsDoesNotStall) {
  // stderr fills first: a runner that read stdout to its end before stderr
  // would wait for ever on a child blocked writing stderr.
  auto r = run(shell("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o"),
               Clock::now() + 30s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, std::string(3'000'000, 'o'));
  EXPECT_EQ(r->err, std::string(3'000'000, 'e'));
}

TEST(ProcessRun, InputIsWrittenWhileOutputIsRead) {
  std::string input;
  for (int i = 0; i < 200'000; ++i) input += std::to_string(i) + "\n";  // far more than a pipe holds
  auto o = SpawnOptions{.program = "/bin/cat", .stdin_mode = Stdio::Pipe};
  auto r = run(o, Clock::now() + 30s, input);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, input);
}

TEST(ProcessRun, ChildThatIgnoresItsInputStillCompletes) {
  auto o = shell("exec 0<&-; echo done");
  o.stdin_mode = Stdio::Pipe;
  auto r = run(o, Clock::now() + 10s, std::string(1'000'000, 'x'));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "done\n");
  EXPECT_TRUE(r->status.success());
}

TEST(ProcessRun, DeadlineKillsAndReaps) {
  auto started = Clock::now();
  auto r = run(shell("echo partial; exec sleep 30"), Clock::now() + 300ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(r->out, "partial\n");
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_LT(Clock::now() - started, 15s) << "the child's 30 s were waited out";
}

TEST(ProcessRun, OutputHeldOpenByAGrandchildEndsAtTheDeadline) {
  // The deadline leaves a busy machine time to start the shell; the
  // grandchild holds the output far longer.
  auto r = run(shell("sleep 30 & echo parent"), Clock::now() + 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status, (ExitStatus{.code = 0})) << "the child itself ended normally";
  EXPECT_EQ(r->out, "parent\n");
}

TEST(ProcessRun, NonZeroStatusIsAResultNotAnError) {
  auto r = run(shell("echo why >&2; exit 7"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status.code, 7);
  EXPECT_EQ(r->err, "why\n");
  EXPECT_FALSE(r->timed_out);
}

TEST(ProcessRun, StartFailureIsAnError) {
  auto r = run({.program = "/nonexistent/program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
}  // namespace korv::process
