#include "node/node_pids.hpp"

#include <algorithm>
#include <mutex>

#include "core/exit_gate.hpp"

namespace korv::node {
namespace {

std::mutex& pids_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::shared_ptr<process::Child>>& pids() {
  static auto* set = new std::vector<std::shared_ptr<process::Child>>();
  return *set;
}

}  // namespace

bool track_node_child(const std::shared_ptr<process::Child>& child) {
  return exit_gate::register_if_running([&] {
    std::lock_guard lock(pids_mutex());
    pids().push_back(child);
  });
}

void untrack_node_child(const std::shared_ptr<process::Child>& child) {
  std::lock_guard lock(pids_mutex());
  std::erase(pids(), child);
}

std::vector<pid_t> tracked_node_pids() {
  std::lock_guard lock(pids_mutex());
  std::vector<pid_t> out;
  for (const auto& child : pids()) out.push_back(child->pid());
  return out;
}

void kill_tracked_node_children() {
  std::vector<std::shared_ptr<process::Child>> children;
  {
    std::lock_guard lock(pids_mutex());
    children = pids();
  }
  // Through the pidfd: a child that was reaped meanwhile is not signalled.
  for (auto& child : children) (void)child->kill(SIGKILL);
  std::lock_guard lock(pids_mutex());
  pids().clear();
}

}  // namespace korv::node
