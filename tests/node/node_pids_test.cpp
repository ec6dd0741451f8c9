// The tracked Node children when the system hands an ended child's process
// id to a new child.
#include <gtest/gtest.h>

#include <fstream>

#include "core/process.hpp"
#include "node/node_pids.hpp"

namespace korv::node {
namespace {

// Starts `/bin/sleep 30` as the process `wanted`, by setting the kernel's
// last handed-out id just below it (root only); nullptr when another process
// took the id first or the kernel refused.
std::shared_ptr<process::Child> start_as(pid_t wanted) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!(last << wanted - 1)) return nullptr;
    }
    auto child = process::spawn({.program = "/bin/sleep", .args = {"30"}});
    if (!child) return nullptr;
    if ((*child)->pid() == wanted) return *child;
    (void)(*child)->kill();
    (void)(*child)->wait();
  }
  return nullptr;
}

TEST(NodePids, AnEndedChildLeavingDoesNotTakeTheNewChildWithTheSameId) {
  auto ended = process::spawn({.program = "/bin/true"});
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE(track_node_child(*ended));
  ASSERT_TRUE((*ended)->wait());
  auto reused = start_as((*ended)->pid());
  if (!reused) {
    untrack_node_child(*ended);
    GTEST_SKIP() << "cannot have the system hand out the same process id again here";
  }
  ASSERT_TRUE(track_node_child(reused));
  untrack_node_child(*ended);  // the ended child's turn finishes late

  EXPECT_EQ(tracked_node_pids(), std::vector<pid_t>{reused->pid()});
  kill_tracked_node_children();
  ASSERT_TRUE(reused->wait_for(process::Clock::now() + std::chrono::seconds(5)).value_or(std::nullopt))
      << "the exit sweep missed the new child";
  EXPECT_TRUE(tracked_node_pids().empty());
}

}  // namespace
}  // namespace korv::node
