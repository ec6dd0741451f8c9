// The tracked Node children when the system hands an ended child's process
// id to a new child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/process.hpp"
#include "node/node_pids.hpp"
#include "support/child_run.hpp"

namespace korv::node {
namespace {

// Starts `/bin/sleep 30` as the process `wanted` by setting the last id the
// kernel handed out in this process's pid namespace just below it; nullptr
// when the kernel refused. In a namespace of our own nothing else forks, so
// the next id is the one set.
std::shared_ptr<process::Child> start_as(pid_t wanted) {
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    if (!(last << wanted - 1)) return nullptr;
  }
  auto child = process::spawn({.program = "/bin/sleep", .args = {"30"}});
  if (!child) return nullptr;
  if ((*child)->pid() == wanted) return *child;
  (void)(*child)->kill();
  (void)(*child)->wait();
  return nullptr;
}

TEST(NodePids, AnEndedChildLeavingDoesNotTakeTheNewChildWithTheSameId) {
  const auto reuse = []() -> std::string {
    auto ended = process::spawn({.program = "/bin/true"});
    if (!ended) return "spawn: " + ended.error();
    if (!track_node_child(*ended)) return "the ended child was not tracked";
    if (!(*ended)->wait()) return "wait failed";
    auto reused = start_as((*ended)->pid());
    if (!reused) return "the system did not hand out the same process id again";
    if (!track_node_child(reused)) return "the new child was not tracked";
    untrack_node_child(*ended);  // the ended child's turn finishes late

    if (tracked_node_pids() != std::vector<pid_t>{reused->pid()}) return "the new child is no longer tracked";
    kill_tracked_node_children();
    if (!reused->wait_for(process::Clock::now() + std::chrono::seconds(5)).value_or(std::nullopt))
      return "the exit sweep missed the new child";
    if (!tracked_node_pids().empty()) return "a child is still tracked";
    return "";
  };
  EXPECT_EQ(test::in_own_pid_namespace(reuse), "");
}

}  // namespace
}  // namespace korv::node
