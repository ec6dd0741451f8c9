#pragma once
// NODE_API_PIDS: every running Node child that must not outlive the program
// (one-shot children, credential-free children, persistent workers). Entries
// hold the child itself, so the exit sweep signals it through its pidfd and
// never hits a reused id, and a child leaving takes only its own entry, not
// that of a newer child the system gave the same id.
#include <sys/types.h>

#include <memory>
#include <vector>

#include "core/process.hpp"

namespace korv::node {

// Adds the child unless shutdown has begun (shares the exit gate with the
// sweep); false then, and the caller kills it.
bool track_node_child(const std::shared_ptr<process::Child>& child);
void untrack_node_child(const std::shared_ptr<process::Child>& child);
// Process ids currently tracked (tests, diagnostics).
std::vector<pid_t> tracked_node_pids();
// Kills every tracked child (SIGKILL through its pidfd) and empties the set.
void kill_tracked_node_children();

}  // namespace korv::node
