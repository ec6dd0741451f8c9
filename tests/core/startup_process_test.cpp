// Waiting for a started child's output within a deadline.
#include "core/process/startup_process.hpp"

#include <gtest/gtest.h>

namespace korv::startup_process {
namespace {

using namespace std::chrono_literals;
using process::Clock;
using process::Stdio;

// A failed spawn is recorded with EXPECT_TRUE, since ASSERT_TRUE would need a function returning
// void; the caller then gets a null pointer. Standard input defaults to Null, so a script that
// reads it meets end of file at once.
std::shared_ptr<process::Child> start(std::string script, Stdio out = Stdio::Pipe, Stdio err = Stdio::Pipe,
                                      Stdio in = Stdio::Null) {
  auto child = process::spawn(
      {.program = "/bin/sh", .args = {"-c", std::move(script)}, .stdin_mode = in, .stdout_mode = out, .stderr_mode = err});
  EXPECT_TRUE(child) << child.error();
  return child ? *child : nullptr;
}

TEST(StartupProcess, CollectsStatusAndBothStreams) {
  struct Case {
    const char* name;
    std::string script;
    Stdio out, err;
    process::ExitStatus status;
    std::string expected_out, expected_err;
  };
  // Far more than a pipe holds by default, so the child blocks in its first head pipeline, the one
  // writing standard error, unless that stream is drained while standard output is still silent.
  const std::string big(2'500'000, 'o');
  std::vector<Case> cases = {
      {"ends at once", "exit 0", Stdio::Pipe, Stdio::Pipe, {.code = 0}, "", ""},
      {"failure status is not an error", "echo bad input >&2; exit 4", Stdio::Pipe, Stdio::Pipe, {.code = 4}, "",
       "bad input\n"},
      {"megabytes on both streams",
       "head -c 2500000 /dev/zero | tr '\\0' e >&2; head -c 2500000 /dev/zero | tr '\\0' o", Stdio::Pipe,
       Stdio::Pipe, {.code = 0}, big, std::string(2'500'000, 'e')},
      {"stdout not captured", "echo out; echo err >&2", Stdio::Null, Stdio::Pipe, {.code = 0}, "", "err\n"},
      {"stderr not captured", "echo out; echo err >&2", Stdio::Pipe, Stdio::Null, {.code = 0}, "out\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = Clock::now();
    auto r = wait(start(c.script, c.out, c.err), 20s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    // Sizes are compared first and contents through EXPECT_TRUE, so a mismatch reports two numbers
    // and not megabytes of text.
    EXPECT_EQ(r->out.size(), c.expected_out.size());
    EXPECT_TRUE(r->out == c.expected_out);
    EXPECT_TRUE(r->err == c.expected_err);
    // Half the 20 s limit: a wait that returned the right result only when its time ran out would
    // still fail here.
    EXPECT_LT(Clock::now() - started, 10s);
  }
}

TEST(StartupProcess, QuickChildDoesNotWaitForTheLimit) {
  constexpr auto kLimit = 30s;
  auto started = Clock::now();
  auto r = wait(start("exit 0"), kLimit);
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(Clock::now() - started, kLimit / 2);
}

TEST(StartupProcess, ChildRunningPastTheLimitIsKilledAndReaped) {
  // With exec the shell becomes the sleeper, so the kill ends the very process that holds the
  // pipes. Standard input is a pipe here so that the has_stdin check below has an end to find
  // closed.
  auto child = start("echo begun; exec sleep 30", Stdio::Pipe, Stdio::Pipe, Stdio::Pipe);
  auto started = Clock::now();
  auto r = wait(child, 300ms);
  auto took = Clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (WaitError{WaitError::Kind::TimedOut,
                                  "Read-only startup command timed out; no automatic retry was made"}));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 15s) << "the child's 30 s were waited out";
  // Asked of the child kept here, because the error result carries no exit status.
  ASSERT_TRUE(child->status()) << "not reaped";
  EXPECT_EQ(child->status()->signal, SIGKILL);
  EXPECT_FALSE(child->has_stdin());
  // The error formats as its message alone, without the kind, so it can be set into a longer
  // sentence.
  EXPECT_EQ(fmt::format("Failed while waiting for node: {}", r.error()),
            "Failed while waiting for node: Read-only startup command timed out; no automatic retry was made");
}

TEST(StartupProcess, OutputHeldOpenByAGrandchildTimesOut) {
  // The background sleep inherits both output pipes, so they stay open after the shell has exited
  // with 0. The kind is TimedOut as for a killed child, but the message tells the two apart.
  auto child = start("sleep 10 & echo parent done");
  auto started = Clock::now();
  auto r = wait(child, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (WaitError{WaitError::Kind::TimedOut, "Startup command output did not close"}));
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_LT(Clock::now() - started, 5s) << "the grandchild's 10 s were waited out";
  ASSERT_TRUE(child->status());
  EXPECT_EQ(child->status()->code, 0) << "the child itself ended in time";
}

}  // namespace
}  // namespace korv::startup_process
