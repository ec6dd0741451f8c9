#include "node/node_pids.hpp"

#include <map>
#include <mutex>

#include "core/exit_gate.hpp"

namespace korv::node {
namespace {

std::mutex& pids_mutex() {
  static std::mutex m;
  return m;
}
std::map<pid_t, std::shared_ptr<process::Child>>& pids() {
  static auto* set = new std::map<pid_t, std::shared_ptr<process::Child>>();
  return *set;
}

}  // namespace

bool track_node_child(const std::shared_ptr<process::Child>& child) {
  return exit_gate::register_if_running([&] {
    std::lock_guard lock(pids_mutex());
    pids()[child->pid()] = child;
  });
}

void untrack_node_child(pid_t pid) {
  std::lock_guard lock(pids_mutex());
  pids().erase(pid);
}

std::vector<pid_t> tracked_node_pids() {
  std::lock_guard lock(pids_mutex());
  std::vector<pid_t> out;
  for (auto& [pid, child] : pids()) out.push_back(pid);
  return out;
}

void kill_tracked_node_children() {
  std::vector<std::shared_ptr<process::Child>> children;
  {
    std::lock_guard lock(pids_mutex());
    for (auto& [pid, child] : pids()) children.push_back(child);
  }
  // Through the pidfd: a child that was reaped meanwhile is not signalled.
  for (auto& child : children) (void)child->kill(SIGKILL);
  std::lock_guard lock(pids_mutex());
  pids().clear();
}

}  // namespace korv::node
