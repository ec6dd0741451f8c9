// The tracked Node children when the system hands an ended child's process
// id to a new child.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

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

// The body, in a process that is the first of a pid namespace of its own:
// the id it reuses is one of its namespace, and the machine's last id is
// left as it was.
std::string in_own_pid_namespace(const std::function<std::string()>& body) {
  return test::in_child([&]() -> std::string {
    // Root has the right itself; anyone else gets it in a user namespace.
    const int flags = ::geteuid() == 0 ? CLONE_NEWPID : CLONE_NEWUSER | CLONE_NEWPID;
    if (::unshare(flags) != 0) return std::string("unshare: ") + std::strerror(errno);
    return test::in_child([&]() -> std::string {
      if (::getpid() != 1) return "not the first process of the new namespace";
      return body();
    });
  });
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
  EXPECT_EQ(in_own_pid_namespace(reuse), "");
}

}  // namespace
}  // namespace korv::node
