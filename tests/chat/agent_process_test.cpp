// The agent child slots with real children: a child that does not read its
// standard input, and turns adopting at the same moment.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "chat/agent_process.hpp"
#include "chat_test_support.hpp"
#include "support/wait_until.hpp"

namespace korv::chat {
namespace {

using namespace std::chrono_literals;
using test::outcome;

std::shared_ptr<process::Child> sleeper() {
  auto child = process::spawn({.program = "/bin/sleep", .args = {"30"}, .stdin_mode = process::Stdio::Pipe});
  EXPECT_TRUE(child) << child.error();
  return child ? *child : nullptr;
}

TEST(AgentSlots, AnInterruptToAChildThatDoesNotReadGivesUpAndStopStillKills) {
  auto child = sleeper();
  ASSERT_TRUE(child);
  ASSERT_TRUE(agent_process::adopt(child));
  test::Ipc ipc;
  // More than a pipe holds: the write can never finish. "timed out" says the
  // write's own limit (half a second) ended it; the bound, with room for a busy
  // machine, says it was not the child's end 30 s on.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(ipc.call("interrupt_agent", {{"intent", "redirect"}, {"message", std::string(200 * 1024, 'm')}})),
            "ERR:Failed to write to agent stdin: timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  // Half a line went out: nothing is written after it.
  EXPECT_EQ(outcome(ipc.call("interrupt_agent", {{"intent", "i"}, {"message", "m"}})),
            "ERR:Failed to write to agent stdin: The child's standard input is not open");

  EXPECT_EQ(outcome(ipc.call("stop_agent")), "null");
  auto ended = child->wait_for(process::Clock::now() + test::kBusyMachineWait);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal, SIGKILL);
  agent_process::release(child);
  EXPECT_FALSE(agent_process::agent_pid());
}

TEST(AgentSlots, TurnsAdoptingAtOnceLeaveBothSlotsWithTheSameChild) {
  auto first = sleeper();
  auto second = sleeper();
  ASSERT_TRUE(first && second);
  constexpr int kRounds = 2000;
  std::barrier start(2);
  int mismatches = 0;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      start.arrive_and_wait();
      agent_process::adopt(second);
      start.arrive_and_wait();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    start.arrive_and_wait();
    agent_process::adopt(first);
    start.arrive_and_wait();
    if (agent_process::agent_pid() != agent_process::agent_stdin_pid()) ++mismatches;
    agent_process::release(first);
    agent_process::release(second);
  }
  other.join();
  EXPECT_EQ(mismatches, 0);
  for (auto& child : {first, second}) {
    (void)child->kill();
    (void)child->wait();
  }
}

}  // namespace
}  // namespace korv::chat
