// A started child: waiting, killing, its standard input and line reading.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/process.hpp"
#include "support/child_run.hpp"

namespace korv::process {
namespace {

using namespace std::chrono_literals;

// Runs the script in /bin/sh. A spawn that fails is recorded as a test failure and gives null.
std::shared_ptr<Child> start(std::string script, Stdio in = Stdio::Null) {
  auto child = spawn({.program = "/bin/sh", .args = {"-c", std::move(script)}, .stdin_mode = in});
  EXPECT_TRUE(child) << child.error();
  return child ? *child : nullptr;
}

// An ended child keeps its /proc entry until it is reaped, so this is true for a zombie as well.
bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(ProcessChild, ExitStatusOfEachEnding) {
  struct Case {
    std::string script;
    ExitStatus status;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"exit 0", {.code = 0}, "exit status: 0"},
           {"exit 3", {.code = 3}, "exit status: 3"},
           {"kill -TERM $$", {.signal = SIGTERM}, "signal: 15 (SIGTERM)"},
       }) {
    SCOPED_TRACE(c.script);
    auto child = start(c.script);
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(status->describe(), c.text);
    EXPECT_EQ(status->success(), c.status.code == 0);
    // Reaped once; later waits give the same status.
    EXPECT_EQ(child->wait(), status);
    EXPECT_EQ(child->try_wait().value(), status.value());
  }
  // Built by hand, since whether a real child dumps core depends on the machine's limits.
  EXPECT_EQ((ExitStatus{.signal = SIGSEGV, .core_dumped = true}.describe()), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(ProcessChild, TryWaitAndWaitForWhileRunning) {
  // With exec the shell becomes the sleep, so the SIGKILL below hits the sleep itself and leaves
  // no grandchild behind.
  auto child = start("exec sleep 30");
  // The outer value is the outcome of the call; the empty inner one means the child is still
  // running.
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  auto started = Clock::now();
  EXPECT_EQ(child->wait_for(Clock::now() + 100ms).value(), std::nullopt);
  EXPECT_GE(Clock::now() - started, 100ms);

  ASSERT_TRUE(child->kill());
  auto ended = child->wait_for(Clock::now() + 30s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal, SIGKILL);
  EXPECT_EQ(child->status(), *ended);
}

TEST(ProcessChild, WaitWakesAsSoonAsTheChildEnds) {
  constexpr auto kDeadline = 30s;
  auto child = start("sleep 0.1");
  auto started = Clock::now();
  ASSERT_TRUE(child->wait_for(Clock::now() + kDeadline).value());
  // The child ends after about 0.1 s and the bound is 30 s / 6 = 5 s, so a wait that slept until
  // its deadline would fail even though it returned the right status.
  EXPECT_LT(Clock::now() - started, kDeadline / 6) << "not woken when the child ended";
}

// In a pid namespace of its own nothing else forks, so the kernel hands the
// ended child's id to the next child once the last id is set below it.
TEST(ProcessChild, KillAfterReapingNeverHitsAReusedPid) {
  // Runs in another process, so it reports by text: "" for success, else what went wrong.
  const auto reuse = []() -> std::string {
    auto first = spawn({.program = "/bin/true"});
    if (!first) return "spawn: " + first.error();
    const pid_t pid = (*first)->pid();
    if (!(*first)->wait()) return "wait failed";
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      // The kernel tries the number after this one first: if the first child had id 7, writing 6
      // gives the next child 7.
      if (!(last << pid - 1 << std::flush)) return "cannot set the namespace's last process id";
    }
    auto second = spawn({.program = "/bin/sleep", .args = {"30"}});
    if (!second) return "spawn: " + second.error();
    // Without the same id, the kill below would prove nothing, so this counts as a failure.
    if ((*second)->pid() != pid) {
      (void)(*second)->kill(), (void)(*second)->wait();
      return "the next child got id " + std::to_string((*second)->pid()) + ", not " + std::to_string(pid);
    }
    if (!(*first)->kill()) return "killing the reaped child failed";  // a no-op: it is gone
    // A SIGKILL that reached the second child would decide how it ends,
    // whatever comes after it.
    (void)(*second)->kill(SIGTERM);
    auto ended = (*second)->wait_for(Clock::now() + 10s);
    if (!ended || !*ended) return "the second child did not end";
    if ((*ended)->signal != SIGTERM) return "the second child was signalled: " + (*ended)->describe();
    return "";
  };
  EXPECT_EQ(test::in_own_pid_namespace(reuse), "");
}

TEST(ProcessChild, KillAndWaitRaceFromManyThreads) {
  for (int round = 0; round < 20; ++round) {
    // Odd rounds race the kills against a child that ends by itself; even rounds need a kill to
    // end before 30 s.
    auto child = start(round % 2 ? "exit 0" : "exec sleep 30");
    std::vector<std::thread> threads;
    std::vector<ExitStatus> seen(4);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        // Threads 1 and 3 kill 50 times and then wait, while 0 and 2 only wait. Kills that come
        // after the child was reaped must succeed too.
        if (i % 2) {
          for (int k = 0; k < 50; ++k) EXPECT_TRUE(child->kill());
        }
        // Each thread writes only its own element, so the vector needs no lock.
        seen[i] = child->wait().value();
      });
    }
    for (auto& t : threads) t.join();
    // In odd rounds either exit 0 or SIGKILL may win, so the statuses are compared with each other
    // and not with a fixed one.
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  }
}

TEST(ProcessChild, DroppedRunningChildIsReapedWhenItEnds) {
  pid_t pid;
  {
    // The handle goes at the end of this block, while the child still has most of its 0.2 s to
    // run, and no one here waits for it afterwards.
    auto child = start("sleep 0.2");
    pid = child->pid();
  }
  auto until = Clock::now() + 10s;
  while (process_exists(pid) && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_exists(pid)) << "left as a zombie";
}

TEST(ProcessChild, WritingToAChildThatClosedItsInputFailsWithoutSigpipe) {
  // SIGPIPE keeps its default disposition in this test: a raised signal would
  // end the test program.
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);

  auto child = start("exec 0<&-; sleep 0.1", Stdio::Pipe);
  // Once the child has ended, no reader of the pipe is left. An earlier write could land in the
  // pipe's buffer and succeed.
  ASSERT_TRUE(child->wait());
  auto written = child->write_stdin("late\n");
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe");
  EXPECT_FALSE(child->write_stdin("again"));
}

TEST(ProcessChild, StdinRoundTripAndClose) {
  auto child = start("while read -r line; do echo \"got $line\"; done", Stdio::Pipe);
  LineReader lines(child->take_stdout());
  for (const char* word : {"one", "two"}) {
    ASSERT_TRUE(child->write_stdin(std::string(word) + "\n"));
    // The answer to each word is read before the next is sent, so a write held back until close
    // would hang here.
    EXPECT_EQ(lines.next_line().value(), "got " + std::string(word));
  }
  // End of input ends the shell's loop; its exit then closes its output, which the reader sees as
  // the end.
  child->close_stdin();
  EXPECT_EQ(lines.next_line().value(), std::nullopt);
  EXPECT_TRUE(child->wait()->success());
  EXPECT_FALSE(child->write_stdin("x"));
}

TEST(ProcessChild, LineReaderSplitsExactlyAtNewlines) {
  std::string big(100'000, 'x');  // longer than one read
  // The text goes in as a single argument, which Linux usually caps at 128 KiB, so `big` has
  // little room to grow.
  auto child = start("printf 'a\\nb\\r\\n\\n'; printf '%s\\n' " + big + "; printf last");
  LineReader lines(child->take_stdout());
  std::vector<std::string> got;
  for (;;) {
    auto line = lines.next_line();
    ASSERT_TRUE(line) << line.error();
    if (!*line) break;
    got.push_back(**line);
  }
  // Only the newline is cut off: "\r" stays, an empty line counts as a line, and the last one is
  // given even without a newline.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b\r", "", big, "last"}));
  EXPECT_EQ(lines.next_line().value(), std::nullopt);
  EXPECT_TRUE(child->wait());
}

}  // namespace
}  // namespace korv::process
